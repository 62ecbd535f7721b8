// RpfWriter: packs the packed files of a client add-on into one RPF2 archive,
// the game's package format: a 2048-byte header, a table of 16-byte entries
// (directories, plain files and game resource files), the name table, and the
// contents, each on a 2048-byte boundary. Names are case-insensitive and stored
// in lower case. Errors are std::runtime_error with the text to log; the writer
// logs nothing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content/RpfEntry.h"

class RpfWriter
{
public:
    RpfWriter();

    // The archive name of a path: "/" and "\" separate, every component
    // lower-cased; an empty component or a byte outside printable ASCII is
    // refused.
    static std::string NormalizePath(std::string_view path);

    // Takes the content over; the missing directories are created.
    void AddFile(std::string_view path, std::vector<uint8_t> content);
    void Write(const std::string& outputPath);

private:
    static void LayoutEntries(std::vector<RpfEntry*>& list, RpfEntry& directory);
    static std::string BuildNameTable(const std::vector<RpfEntry*>& list);
    static uint64_t AssignDataOffsets(const std::vector<RpfEntry*>& list, uint64_t dataStart);

    std::unique_ptr<RpfEntry> root;
};
