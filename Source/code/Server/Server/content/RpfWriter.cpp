/*
 * Collects files in a tree of entries and lays it out as one archive. AddFile normalizes the path,
 * creates the directories on the way and stores the content; Write flattens the tree into a list
 * and derives the name table, the data offsets and the entry records from it. Entries refer to
 * each other by their position in that list, so its order must not change between these steps. The
 * whole layout is computed before the output is opened, so a layout error leaves an existing file
 * untouched.
 */
#include "content/RpfWriter.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace
{
constexpr uint32_t RpfHeaderSize = 2048;
constexpr uint32_t EntrySize = 16;
constexpr uint64_t BlockSize = 2048;
constexpr uint32_t DirectoryBit = 0x80000000;
// Keeps every entry index below DirectoryBit, so setting that bit cannot alter an index.
constexpr uint64_t MaxEntries = 0x7FFFFFFF;
// The clients read data offsets as signed 32-bit numbers with the resource
// version in the lowest byte.
constexpr uint64_t MaxDataOffset = 0x7FFFFF00;
constexpr uint64_t MaxResourceSize = 0xFFFFFFFF;
constexpr uint64_t MaxFileSize = 1ull << 30;
// Resource files carry their version and flags in a 12-byte header.
constexpr size_t ResourceHeaderSize = 12;

// Values already on a boundary stay as they are: 0 gives 0, 2048 gives 2048 and 2049 gives 4096.
uint64_t RoundUpToBlock(uint64_t value)
{
    return (value + BlockSize - 1) / BlockSize * BlockSize;
}

// Stores the lowest byte first, so 2048 becomes 00 08 00 00. The string must already reach to at +
// 4, as nothing is appended.
void PutUint32(std::string& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Returns at least one part and keeps empty ones: "a//b" gives "a", "" and "b", and an empty path
// gives one empty part. NormalizePath depends on this to refuse such paths. The parts are views
// into the argument.
std::vector<std::string_view> SplitPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true)
    {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
        {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

// An exact comparison is enough to ignore case, since stored names and searched parts have both
// been lower-cased by NormalizePath.
RpfEntry* FindChild(RpfEntry& directory, std::string_view name)
{
    for (const std::unique_ptr<RpfEntry>& child : directory.children)
        if (child->name == name)
            return child.get();
    return nullptr;
}

// Fills one entry of four 32-bit words. It needs the name offset, first child index and data
// offset, so layout, name table and data offsets must be finished before.
void WriteEntry(std::string& table, size_t at, const RpfEntry& entry)
{
    PutUint32(table, at, entry.nameOffset);
    if (entry.isDirectory)
    {
        const auto count = static_cast<uint32_t>(entry.children.size());
        PutUint32(table, at + 4, count);
        PutUint32(table, at + 8, entry.firstChildIndex | DirectoryBit);
        PutUint32(table, at + 12, count);
        return;
    }
    const auto size = static_cast<uint32_t>(entry.data.size());
    const auto offset = static_cast<uint32_t>(entry.dataOffset);
    PutUint32(table, at + 4, size);
    if (entry.isResource)
    {
        // Data offsets are multiples of 2048, so their lowest byte is zero and can carry the
        // version: offset 0x1800 with version 5 is stored as 0x1805.
        PutUint32(table, at + 8, (offset & 0xFFFFFF00u) | entry.resourceVersion);
        PutUint32(table, at + 12, entry.resourceFlags);
    }
    else
    {
        PutUint32(table, at + 8, offset);
        PutUint32(table, at + 12, size);
    }
}
}

RpfWriter::RpfWriter() : root(std::make_unique<RpfEntry>())
{
    root->isDirectory = true;
}

std::string RpfWriter::NormalizePath(std::string_view path)
{
    std::string normal;
    normal.reserve(path.size());
    for (std::string_view part : SplitPath(path))
    {
        // A leading, trailing or doubled separator ends up here, and so does an empty path.
        if (part.empty())
            throw std::runtime_error(fmt::format("Invalid path '{}' (empty part).", path));
        if (!normal.empty())
            normal += '/';
        for (char c : part)
        {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 32 || byte > 126)
                throw std::runtime_error(fmt::format("Invalid path '{}' (only printable ASCII is allowed).", path));
            // Only A to Z are changed, independent of the locale: "Data\Car.TXT" becomes
            // "data/car.txt".
            normal += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
        }
    }
    return normal;
}

void RpfWriter::AddFile(std::string_view path, std::vector<uint8_t> content)
{
    const std::string normal = NormalizePath(path);
    // The parts point into "normal", which therefore has to live as long as they are used.
    const std::vector<std::string_view> parts = SplitPath(normal);
    RpfEntry* directory = root.get();
    // The last part is the file itself and is left out: "a/b/c.txt" walks or creates "a" and "b"
    // only.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
    {
        RpfEntry* child = FindChild(*directory, parts[i]);
        if (!child)
        {
            auto created = std::make_unique<RpfEntry>();
            created->name = parts[i];
            created->isDirectory = true;
            // The pointer stays valid when the vector grows, because only the owning pointers move
            // and not the entries.
            child = directory->children.emplace_back(std::move(created)).get();
        }
        else if (!child->isDirectory)
            throw std::runtime_error(fmt::format("'{}' needs a directory '{}', but that is a file.", path, parts[i]));
        directory = child;
    }
    // This also refuses a file whose name is already taken by a directory.
    if (FindChild(*directory, parts.back()))
        throw std::runtime_error(fmt::format("'{}' exists more than once (names are case-insensitive).", path));
    auto file = std::make_unique<RpfEntry>();
    file->name = parts.back();
    file->data = std::move(content);
    const std::vector<uint8_t>& data = file->data;
    // The size is tested first, so that reading up to byte 11 stays within the data. The header is
    // only read here; it remains part of the content that is written.
    if (data.size() >= ResourceHeaderSize && data[0] == 'R' && data[1] == 'S' && data[2] == 'C')
    {
        file->isResource = true;
        file->resourceVersion = data[4];
        file->resourceFlags = static_cast<uint32_t>(data[8]) | static_cast<uint32_t>(data[9]) << 8 |
                              static_cast<uint32_t>(data[10]) << 16 | static_cast<uint32_t>(data[11]) << 24;
    }
    directory->children.push_back(std::move(file));
}

// An entry names its children by first index and count, so all children of a directory must be
// adjacent. They are therefore all appended before any subdirectory is entered: a root with
// directory "a" holding "x" and a file "b" gives root, a, b, x, and "a" has first index 3.
void RpfWriter::LayoutEntries(std::vector<RpfEntry*>& list, RpfEntry& directory)
{
    std::sort(directory.children.begin(), directory.children.end(),
              [](const std::unique_ptr<RpfEntry>& a, const std::unique_ptr<RpfEntry>& b) { return a->name < b->name; });
    directory.firstChildIndex = static_cast<uint32_t>(list.size());
    for (const std::unique_ptr<RpfEntry>& child : directory.children)
        list.push_back(child.get());
    for (const std::unique_ptr<RpfEntry>& child : directory.children)
        if (child->isDirectory)
            LayoutEntries(list, *child);
}

std::string RpfWriter::BuildNameTable(const std::vector<RpfEntry*>& list)
{
    std::string names;
    for (RpfEntry* entry : list)
    {
        if (names.size() > UINT32_MAX)
            throw std::runtime_error("Too many entries.");
        // Each name takes its length plus a terminating zero: for the root, "a" and "b" the
        // offsets are 0, 2 and 4.
        entry->nameOffset = static_cast<uint32_t>(names.size());
        // The root is recognized by its place at the front of the list; its own name is empty.
        names += entry == list.front() ? std::string_view("/") : std::string_view(entry->name);
        names += '\0';
    }
    return names;
}

uint64_t RpfWriter::AssignDataOffsets(const std::vector<RpfEntry*>& list, uint64_t dataStart)
{
    uint64_t offset = dataStart;
    for (RpfEntry* entry : list)
    {
        if (entry->isDirectory)
            continue;
        // Only the start of a file is limited here, so the last one may extend past the limit.
        if (offset > MaxDataOffset)
            throw std::runtime_error("Archive too large (file offsets must stay below 2 GB).");
        const uint64_t size = entry->data.size();
        if (entry->isResource && size > MaxResourceSize)
            throw std::runtime_error(fmt::format("File '{}' is too large.", entry->name));
        if (!entry->isResource && size >= MaxFileSize)
            throw std::runtime_error(fmt::format("File '{}' is too large (max. 1 GB).", entry->name));
        entry->dataOffset = offset;
        // An empty file does not advance the offset and shares it with the next file.
        offset = RoundUpToBlock(offset + size);
    }
    return offset;
}

void RpfWriter::Write(const std::string& outputPath)
{
    // The root has to be at index 0 before its children are appended.
    std::vector<RpfEntry*> list{root.get()};
    LayoutEntries(list, *root);
    if (list.size() > MaxEntries)
        throw std::runtime_error("Too many entries.");
    const std::string names = BuildNameTable(list);
    // Three entries with 6 bytes of names end at 2048 + 48 + 6 = 2102, so the data starts at 4096.
    const uint64_t tableEnd = RpfHeaderSize + uint64_t{EntrySize} * list.size() + names.size();
    const uint64_t dataStart = RoundUpToBlock(tableEnd);
    // The header's table size is 32 bits wide like every other field.
    if (dataStart - RpfHeaderSize > UINT32_MAX)
        throw std::runtime_error("Archive too large (file offsets must stay below 2 GB).");
    AssignDataOffsets(list, dataStart);

    // Filling with zeros up front also provides the padding after the header fields and after the
    // names.
    std::string head(static_cast<size_t>(dataStart), '\0');
    head.replace(0, 4, "RPF2");
    PutUint32(head, 4, static_cast<uint32_t>(dataStart - RpfHeaderSize));
    PutUint32(head, 8, static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i)
        WriteEntry(head, RpfHeaderSize + EntrySize * i, *list[i]);
    head.replace(RpfHeaderSize + EntrySize * list.size(), names.size(), names);

    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Could not open file for writing: " + outputPath);
    static const std::array<char, BlockSize> zeros{};
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    // No seeking is done: the contents match their offsets only because this loop skips
    // directories and pads to a block just as AssignDataOffsets does. The padding is always
    // shorter than one block, so the zero array suffices.
    for (const RpfEntry* entry : list)
    {
        if (entry->isDirectory)
            continue;
        const uint64_t size = entry->data.size();
        out.write(reinterpret_cast<const char*>(entry->data.data()), static_cast<std::streamsize>(size));
        out.write(zeros.data(), static_cast<std::streamsize>(RoundUpToBlock(size) - size));
    }
    out.flush();
    // Closing writes what the stream still buffers; a full disk may show only then.
    const bool written = static_cast<bool>(out);
    out.close();
    if (!written || out.fail())
        throw std::runtime_error("Failed to write " + outputPath);
}
