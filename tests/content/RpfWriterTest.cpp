/*
 * Builds small archives through RpfWriter and compares the written files byte for byte with images
 * laid out by hand, or reads single table words back out of them. AddFile takes a path and its
 * content and refuses bad paths and clashes at once, while Write lays everything out and is where
 * file errors appear. The refusal tests therefore never call Write, and compare the exact
 * exception text instead. Tests that write an archive get a temporary folder of their own from the
 * fixture.
 */
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "content/RpfWriter.h"

namespace fs = std::filesystem;

namespace
{
using Words = std::array<uint32_t, 4>;

// An archive put together by hand from the format's layout: the header, the
// given table entries and name table, and each content at the given offset.
// Every number comes from the test, none from the writer.
struct HandArchive
{
    // Stored at byte 4. The table region starts at 2048, so with the 2048 used throughout,
    // contents begin at 4096.
    uint32_t tableSize = 0;
    // Four words per entry, the first being the name's offset in the name table. A file follows
    // with size, content offset and size again. A folder follows with its child count, the index
    // of its first child with the top bit set, and the count again: {0, 2, 0x80000001, 2} has two
    // children, starting at entry 1.
    std::vector<Words> entries;
    std::string names;
    std::vector<std::pair<size_t, std::string>> contents;
    // Must reach the padded end of the last content. A content that ran past it would lengthen the
    // string instead of failing.
    size_t totalSize = 0;

    std::string Bytes() const
    {
        // Starting from zeros fills the rest of the header and the gaps between contents.
        std::string bytes(totalSize, '\0');
        bytes.replace(0, 4, "RPF2");
        Put(bytes, 4, tableSize);
        Put(bytes, 8, static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i)
            for (size_t word = 0; word < 4; ++word)
                Put(bytes, 2048 + 16 * i + 4 * word, entries[i][word]);
        // The names follow the last entry directly: after four entries they start at 2048 + 64 =
        // 2112.
        bytes.replace(2048 + 16 * entries.size(), names.size(), names);
        for (const auto& [offset, content] : contents)
            bytes.replace(offset, content.size(), content);
        return bytes;
    }

    // Lowest byte first, whatever the host's byte order: 0x80000001 becomes 01 00 00 80.
    static void Put(std::string& bytes, size_t at, uint32_t value)
    {
        for (size_t i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
};

std::vector<uint8_t> BytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The inverse of Put. The cast to uint8_t matters where char is signed: a byte such as 0xCC would
// otherwise be sign-extended and set all the higher bits.
uint32_t WordAt(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

class RpfWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static std::atomic<int> count{0};
        // The process ID separates test processes running side by side, and the counter separates
        // tests within one process.
        root = fs::temp_directory_path() / ("bwk-rpf-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
        fs::create_directories(root);
    }
    void TearDown() override
    {
        std::error_code error;
        // The overload with an error code does not throw when the folder cannot be removed.
        fs::remove_all(root, error);
    }

    std::string WriteArchive(RpfWriter& writer)
    {
        const fs::path out = root / "out.rpf";
        writer.Write(out.string());
        return ReadAll(out);
    }

    fs::path root;
};
}

TEST_F(RpfWriterTest, TwoFilesInAFolderAndAtTheRoot)
{
    RpfWriter writer;
    writer.AddFile("data/A.dat", BytesOf(std::string(100, 'a')));
    writer.AddFile("b.xml", BytesOf(std::string(3000, 'b')));
    // Siblings are sorted by name, so b.xml comes before data although it was added later. Its
    // 3000 bytes end at 7096, and the next content starts at the following multiple of 2048, 8192.
    // The name table needs its explicit length of 19, as a plain literal would end at the first
    // zero byte.
    HandArchive expected{2048,
                         {{0, 2, 0x80000001, 2}, {2, 3000, 4096, 3000}, {8, 1, 0x80000003, 1}, {13, 100, 8192, 100}},
                         std::string("/\0b.xml\0data\0a.dat\0", 19),
                         {{4096, std::string(3000, 'b')}, {8192, std::string(100, 'a')}},
                         10240};
    EXPECT_EQ(WriteArchive(writer), expected.Bytes());
}

TEST_F(RpfWriterTest, EmptyWriterHoldsTheRootAlone)
{
    RpfWriter writer;
    // The root still names entry 1 as its first child, though it has none, and the table still
    // fills its whole 2048 bytes.
    HandArchive expected{2048, {{0, 0, 0x80000001, 0}}, std::string("/\0", 2), {}, 4096};
    EXPECT_EQ(WriteArchive(writer), expected.Bytes());
}

// Folders two levels deep, a resource file, text files, an empty file laid
// out before another, and a content that ends on a block boundary.
TEST_F(RpfWriterTest, NestedTreeWithResourceAndTextFiles)
{
    const std::string resource = std::string("RSC\x05\x6E\0\0\0\x01\x02\x03\x04", 12) + "payload!";
    const std::string block(2048, 'x');
    RpfWriter writer;
    // Differing letter case and separators must lead to the same folder: this path and the next
    // share models, and the two after them share data.
    writer.AddFile("Models\\Cars\\police.wft", BytesOf(resource));
    writer.AddFile("models/readme.txt", BytesOf("hello"));
    writer.AddFile("data/handling.dat", {});
    writer.AddFile("Data/Sub/x.xml", BytesOf(block));
    writer.AddFile("ZZ.txt", BytesOf("z"));
    // A folder's children stand together, and each subfolder is followed down before the next
    // folder's children: data has 4 and 5, sub has 6, and only then models has 7 and 8. Contents
    // are laid out in table order, not in the order they were added.
    HandArchive expected{
        2048,
        {
            {0, 3, 0x80000001, 3},           // root: data, models, zz.txt
            {2, 2, 0x80000004, 2},           // data: handling.dat, sub
            {7, 2, 0x80000007, 2},           // models: cars, readme.txt
            {14, 1, 4096, 1},                // zz.txt
            {21, 0, 6144, 0},                // handling.dat, empty: the offset of x.xml
            {34, 1, 0x80000006, 1},          // sub: x.xml
            {38, 2048, 6144, 2048},          // x.xml
            {44, 1, 0x80000009, 1},          // cars: police.wft
            {49, 5, 8192, 5},                // readme.txt
            {60, 20, 0x286E, 0x04030201},    // police.wft: offset 10240 with version 0x6E, flags
        },
        std::string("/\0data\0models\0zz.txt\0handling.dat\0sub\0x.xml\0cars\0readme.txt\0police.wft\0", 71),
        {{4096, "z"}, {6144, block}, {8192, "hello"}, {10240, resource}},
        12288};
    EXPECT_EQ(WriteArchive(writer), expected.Bytes());
}

TEST_F(RpfWriterTest, OnlyContentsLongerThanElevenBytesStartingWithRscAreResources)
{
    struct Case
    {
        std::string content;
        Words expected;  // the file's table entry
    };
    // Twelve bytes are the shortest resource: the tag, the version in bytes 4 to 7 and the flags
    // in bytes 8 to 11, both lowest byte first.
    const std::string head("RSC\x07\x09\0\0\0\xAA\xBB\xCC\xDD", 12);
    // A plain file repeats its size in the last word. A resource has its version in the low bits
    // of the offset, which are free because offsets are multiples of 2048, and its flags in the
    // last word: AA BB CC DD reads as 0xDDCCBBAA.
    const Case cases[] = {
        {head.substr(0, 11), {2, 11, 4096, 11}},
        {head, {2, 12, 4096 | 0x09, 0xDDCCBBAA}},
        {"rsc" + head.substr(3), {2, 12, 4096, 12}},
        {"XRSC" + head, {2, 16, 4096, 16}},
    };
    for (const Case& test : cases)
    {
        RpfWriter writer;
        writer.AddFile("f.wft", BytesOf(test.content));
        const std::string bytes = WriteArchive(writer);
        ASSERT_EQ(bytes.size(), 6144u);
        // Entry 0 is the root, so the file's entry starts at 2048 + 16 = 2064.
        const Words entry{WordAt(bytes, 2064), WordAt(bytes, 2068), WordAt(bytes, 2072), WordAt(bytes, 2076)};
        EXPECT_EQ(entry, test.expected) << test.content.size();
    }
}

TEST(RpfWriterNormalizeTest, LowerCasesAndRefusesUnusablePaths)
{
    EXPECT_EQ(RpfWriter::NormalizePath("Data\\Handling.DAT"), "data/handling.dat");
    // Spaces are allowed, and "." and ".." stay in the path as ordinary parts instead of being
    // resolved.
    EXPECT_EQ(RpfWriter::NormalizePath("a b/./../X"), "a b/./../x");
    const std::pair<std::string, std::string> refused[] = {
        {"", "Invalid path '' (empty part)."},
        {"/a", "Invalid path '/a' (empty part)."},
        {"a\\", "Invalid path 'a\\' (empty part)."},
        {"a//b", "Invalid path 'a//b' (empty part)."},
        {"caf\xc3\xa9.dat", "Invalid path 'caf\xc3\xa9.dat' (only printable ASCII is allowed)."},
        {"tab\there", "Invalid path 'tab\there' (only printable ASCII is allowed)."},
        {"del\x7f", "Invalid path 'del\x7f' (only printable ASCII is allowed)."},
    };
    // The messages quote the path as it was given, before any lower-casing or change of
    // separators.
    for (const auto& [path, message] : refused)
    {
        try
        {
            RpfWriter::NormalizePath(path);
            ADD_FAILURE() << "accepted " << path;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(RpfWriterAddTest, RefusesClashesBetweenEntries)
{
    const struct
    {
        std::vector<std::string> paths;
        std::string message;
    } cases[] = {
        {{"Data/x.dat", "data/X.DAT"}, "'data/X.DAT' exists more than once (names are case-insensitive)."},
        {{"a/b", "a/b/c"}, "'a/b/c' needs a directory 'b', but that is a file."},
        {{"a/b/c", "A\\B"}, "'A\\B' exists more than once (names are case-insensitive)."},
        {{"x", "x/"}, "Invalid path 'x/' (empty part)."},
    };
    for (const auto& test : cases)
    {
        RpfWriter writer;
        try
        {
            // Only the last path may be refused. The expected message names it, so an earlier
            // refusal would fail the comparison.
            for (const std::string& path : test.paths)
                writer.AddFile(path, BytesOf("1"));
            ADD_FAILURE() << "accepted " << test.paths.back();
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(error.what(), test.message);
        }
    }
}

TEST_F(RpfWriterTest, ReportsFilesThatCannotBeWritten)
{
    // Write does not create the missing folder.
    const struct
    {
        std::string path;
        std::string message;
    } cases[] = {
        {(root / "missing" / "out.rpf").string(), "Could not open file for writing: " + (root / "missing" / "out.rpf").string()},
        // Accepts the open and fails only once the buffered bytes go out.
        {"/dev/full", "Failed to write /dev/full"},
    };
    for (const auto& test : cases)
    {
        RpfWriter writer;
        writer.AddFile("a.dat", BytesOf("abc"));
        try
        {
            writer.Write(test.path);
            ADD_FAILURE() << "wrote " << test.path;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(error.what(), test.message);
        }
    }
}
