// RpfEntry: one node of the tree an RpfWriter lays out, a directory or a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct RpfEntry
{
    std::string name;  // one lower-case path component; empty for the root
    bool isDirectory = false;
    std::vector<uint8_t> data;
    bool isResource = false;
    uint8_t resourceVersion = 0;
    uint32_t resourceFlags = 0;
    std::vector<std::unique_ptr<RpfEntry>> children;
    uint32_t firstChildIndex = 0;
    uint32_t nameOffset = 0;
    uint64_t dataOffset = 0;
};
