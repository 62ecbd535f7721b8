// ServerFigures: the public figures of the running server that server browsers
// ("/query") and the master list read. Safe on any thread: every figure is
// copied under its owner's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ServerFigures
{
    std::string name;
    int32_t episode = 0;
    uint64_t players = 0;
    int32_t maxplayers = 0;
    std::string version;
    std::vector<std::string> resources;  // the started ones
    std::vector<std::string> addons;
    uint64_t downloadSize = 0;
    std::vector<std::string> playerlist;  // in ascending client id
};

// Texts from scripts and clients are made valid UTF-8.
ServerFigures CollectServerFigures();
