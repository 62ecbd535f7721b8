/*
 * Writes small resource folders to disk, loads their meta.xml through ResourceMeta and compares
 * the resulting script type, file list, export list and log lines with expected values. The
 * fixture owns a scratch folder and a captured log, and its helpers turn short strings into files,
 * folders, links and the meta document. The two table-driven tests run Reset, Make, WriteMeta and
 * Load for each row, in that order, because Load reads what is on disk at that moment and the log
 * must hold one row's lines. Valid rows expect a true result and no error line, failing rows
 * expect exactly one error line plus whatever files were listed before it. The remaining tests
 * cover trace lines, record fields, a linked resource folder and a meta path that isn't a regular
 * file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "LogCapture.h"
#include "content/ResourceMeta.h"

namespace fs = std::filesystem;

// GoogleTest finds this by argument-dependent lookup when a comparison fails, which is why it
// stays out of the anonymous namespace below. It shows the type as its number.
void PrintTo(ResourceFileType type, std::ostream* out)
{
    *out << static_cast<int32_t>(type);
}

namespace
{
// Gives ResourceMeta the name and folder it asks for through its virtual getters, so a test can
// point Load at any path.
class TestResource final : public ResourceMeta
{
public:
    // The owner is handed on to the base as it is; most tests leave it null, since just one looks
    // at it.
    TestResource(std::string name, fs::path path, Resource* owner = nullptr)
        : ResourceMeta(owner), name(std::move(name)), path(std::move(path))
    {
    }
    std::string GetName() const override { return name; }
    fs::path GetPath() const override { return path; }

private:
    std::string name;
    fs::path path;
};

using FileRow = std::pair<std::string, ResourceFileType>;
using ExportRow = std::pair<std::string, int32_t>;

// Short names keep the expected rows of the tables readable.
constexpr auto ClientScript = ResourceFileType::ClientScript;
constexpr auto ServerScript = ResourceFileType::ServerScript;
constexpr auto SharedScript = ResourceFileType::SharedScript;
constexpr auto PlainFile = ResourceFileType::File;

// A resource folder "res" inside a scratch folder, with a captured log.
class ResourceMetaTest : public ::testing::Test
{
protected:
    // The process id keeps test processes that run at the same time out of each other's folders.
    // root has to be set before Reset, which deletes and rebuilds whatever it names.
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("bwk-meta-" + std::to_string(::getpid()));
        Reset();
    }
    void TearDown() override { fs::remove_all(root); }

    // Gives a table row a fresh start, since SetUp runs once per test and not once per row. It
    // removes the whole of root and not just "res", because entries such as "../outside.txt" land
    // beside the resource folder. Clearing the log keeps an earlier row's lines out of the counts.
    void Reset()
    {
        fs::remove_all(root);
        fs::create_directories(folder());
        log.Clear();
    }
    fs::path folder() const { return root / "res"; }

    // "a/b" makes a file, "a/" a folder, "a->target" a symbolic link (the
    // target may start with {root}); relative to the resource folder.
    void Make(const std::string& entry)
    {
        size_t arrow = entry.find("->");
        if (arrow != std::string::npos)
        {
            // The target is stored as written and need not exist, so "loop->loop" makes a link to
            // itself. A relative target is resolved from the link's own folder. Parent folders
            // aren't created here, so an entry that makes the parent must come earlier in the
            // list.
            fs::create_symlink(Replaced(entry.substr(arrow + 2)), folder() / entry.substr(0, arrow));
            return;
        }
        fs::path path = folder() / entry;
        if (entry.ends_with('/'))
        {
            fs::create_directories(path);
            return;
        }
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before Load can look at it. The text makes the file non-empty.
        std::ofstream(path) << "-- " << entry;
    }
    void WriteMeta(const std::string& text) { std::ofstream(folder() / "meta.xml", std::ios::binary) << text; }

    // Searches from the start after each replacement until no token is left, so root itself must
    // not contain "{root}" or the loop would never end.
    std::string Replaced(std::string text) const
    {
        const std::string token = "{root}";
        for (size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, token.size(), root.string());
        return text;
    }
    // Counts captured lines by their beginning. A prefix can therefore be a level alone, such as
    // "error", or a level with the first part of a message whose end varies.
    size_t CountLines(const std::string& prefix) const
    {
        std::istringstream lines(log.Text());
        size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line.starts_with(prefix);
        return count;
    }

    // The pattern puts the level name before the message, which is what lets CountLines select by
    // level.
    LogCapture log{"%l %v"};
    fs::path root;
};

// Copies the list in its own order, so callers can check order as well as content.
std::vector<FileRow> FileRows(const TestResource& resource)
{
    std::vector<FileRow> rows;
    for (const auto& file : resource.fileList)
        rows.emplace_back(file->path, file->type);
    return rows;
}

std::vector<ExportRow> ExportRows(const TestResource& resource)
{
    std::vector<ExportRow> rows;
    for (const auto& entry : resource.exportList)
        rows.emplace_back(entry.get()->name, entry.get()->type);
    return rows;
}

// Takes a copy, leaving the caller's rows in load order for the partition check.
std::vector<FileRow> Sorted(std::vector<FileRow> rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Both arguments go in unescaped, so a test that needs an entity or a broken document writes the
// XML itself.
std::string Meta(const std::string& type, const std::string& children)
{
    return "<meta type=\"" + type + "\">" + children + "</meta>";
}
}

// Valid documents: what lands in the lists. Wildcard matches come in listing
// order, so files are compared as sorted rows; scripts before plain files is
// checked on the list as it stands.
TEST_F(ResourceMetaTest, ValidDocuments)
{
    struct Case
    {
        const char* title;
        std::vector<std::string> entries;
        std::string meta;
        // Expected number for the type attribute: "lua" gives 0, "squirrel" 1, and "js" 2.
        int32_t scriptType;
        std::vector<FileRow> files;
        // Compared in document order, unlike the files. In the numbers used here client is 0,
        // server is 1 and shared is 2.
        std::vector<ExportRow> exports;
    };
    const Case cases[] = {
        {"alias js", {}, Meta("js", ""), 2, {}, {}},
        {"squirrel extensions",
         {"a.nut", "b.sq"},
         Meta("squirrel", R"(<script src="a.nut" type="server"/><script src="b.sq" type="client"/>)"),
         1,
         {{"a.nut", ServerScript}, {"b.sq", ClientScript}},
         {}},
        {"kinds read kind by kind, unknown usage words skipped",
         {"main.lua", "client.lua", "shared.lua", "other.lua", "LICENSE", "run.EXE"},
         Meta("lua", R"(<file src="LICENSE"/><script src="main.lua" type="server"/><export function="f1" type="server"/>)"
                     R"(<script src="client.lua" type="client"/><file src="run.EXE"/><script src="shared.lua" type="shared"/>)"
                     R"(<script src="other.lua" type="Client"/><export function="f2" type="client"/>)"
                     R"(<export function="f3" type="Shared"/><export function="f4" type="shared"/><unknown src="x"/>)"),
         0,
         {{"LICENSE", PlainFile}, {"client.lua", ClientScript}, {"main.lua", ServerScript}, {"run.EXE", PlainFile}, {"shared.lua", SharedScript}},
         {{"f1", 1}, {"f2", 0}, {"f4", 2}}},
        {"wildcards with relative slash paths, hidden entries skipped",
         {"scripts/a.lua", "scripts/b.lua", "scripts/.lua", "scripts/sub/c.lua", "assets/x.png", "assets/.cache/y.png",
          "assets/deep/z.png", "w\\v.png"},
         Meta("lua", R"(<script src="scripts/*.lua" type="server"/><script src="none/*.lua" type="client"/>)"
                     R"(<file src="assets/**/*.png"/><file src="*.png"/><file src="scripts/?.lua"/>)"),
         0,
         {{"scripts/a.lua", ServerScript}, {"scripts/b.lua", ServerScript}, {"assets/x.png", PlainFile}, {"assets/deep/z.png", PlainFile},
          {"w/v.png", PlainFile}, {"scripts/a.lua", PlainFile}, {"scripts/b.lua", PlainFile}},
         {}},
        {"literal backslashes, folders and climbs that stay inside",
         {"scripts\\main.lua", "folder/", "inside.txt"},
         Meta("lua", R"(<script src="scripts\main.lua" type="server"/><file src="folder"/><file src="folder/../inside.txt"/>)"),
         0,
         {{"scripts\\main.lua", ServerScript}, {"folder", PlainFile}, {"folder/../inside.txt", PlainFile}},
         {}},
        {"links that lead to another place inside the folder",
         {"sub/a.lua", "sub/b.txt", "inner->sub", "pinned.lua->{root}/res/sub/a.lua"},
         Meta("lua", R"(<script src="inner/a.lua" type="server"/><script src="pinned.lua" type="client"/>)"
                     R"(<file src="inner/*.txt"/>)"),
         0,
         {{"inner/a.lua", ServerScript}, {"pinned.lua", ClientScript}, {"sub/b.txt", PlainFile}},
         {}},
        {"a file listed twice is held twice",
         {"data.txt"},
         Meta("lua", R"(<file src="data.txt"/><file src="*.txt"/>)"),
         0,
         {{"data.txt", PlainFile}, {"data.txt", PlainFile}},
         {}},
        {"first meta element counts, entities processed",
         {"a&b.lua"},
         R"(<other/><meta type="lua"><script src="a&amp;b.lua" type="server"/></meta><meta type="js"/>)",
         0,
         {{"a&b.lua", ServerScript}},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        Reset();
        for (const std::string& entry : c.entries)
            Make(entry);
        WriteMeta(c.meta);
        TestResource resource("res", folder());
        // Ends the whole test on failure, later rows included, because the checks below mean
        // nothing for a load that stopped halfway.
        ASSERT_TRUE(resource.Load()) << log.Text();
        EXPECT_EQ(resource.scriptType, c.scriptType);
        std::vector<FileRow> files = FileRows(resource);
        EXPECT_EQ(Sorted(files), Sorted(c.files));
        // True when no script follows a plain file; an empty list passes too. Sorting first would
        // hide the load order.
        EXPECT_TRUE(std::is_partitioned(files.begin(), files.end(), [](const FileRow& r) { return r.second != PlainFile; }));
        EXPECT_EQ(ExportRows(resource), c.exports);
        // A load can return true and still have logged an error, so the log is checked separately.
        EXPECT_EQ(CountLines("error"), 0u) << log.Text();
    }
}

TEST_F(ResourceMetaTest, ErrorDocuments)
{
    struct Case
    {
        std::vector<std::string> entries;
        std::string meta;  // empty: no meta file at all
        // May stop early where the rest comes from the parser or the matcher, or where either of
        // two matches could be named first, as with a.bat and b.bat.
        std::string message;  // the logged line, without its level
        // What the list still holds after the failed load, in load order. With a.lua present and
        // missing.lua absent, a.lua remains.
        std::vector<FileRow> filesBefore;
    };
    // Longer than the 255 bytes that common Linux file systems allow for one name, so the lookup
    // fails with an error instead of simply finding nothing.
    const std::string longName(300, 'x');
    // Each level of l/ holds two links to the next: 2^14 paths 14 levels below l/0.
    std::vector<std::string> lattice;
    // Fifteen folders, l/0 to l/14, listed before the links because Make doesn't create a link's
    // parent.
    for (int i = 0; i <= 14; ++i)
        lattice.push_back("l/" + std::to_string(i) + "/");
    // For i = 0 this gives "l/0/a->../1" and "l/0/b->../1"; seen from inside l/0, both lead to
    // l/1.
    for (int i = 0; i < 14; ++i)
        for (const char* link : {"/a->../", "/b->../"})
            lattice.push_back("l/" + std::to_string(i) + link + std::to_string(i + 1));
    std::string fourteenLevels = "l/0";
    for (int i = 0; i < 14; ++i)
        fourteenLevels += "/*";
    // Grows two bytes at a time and ends at 4098, the first even length above the 4096 bytes named
    // in the expected message.
    std::string tooLong;
    while (tooLong.size() <= 4096)
        tooLong += "*/";
    const Case cases[] = {
        {{}, "", "[ResourceMeta] Failed to find meta file of resource res (path: {root}/res/meta.xml).", {}},
        {{}, "<meta type=\"lua\">", "[ResourceMeta] Failed to load meta file of resource res (error: ", {}},
        {{}, " ", "[ResourceMeta] Failed to load meta file of resource res (error: ", {}},
        {{}, "<resource type=\"lua\"/>", "[ResourceMeta] res - Parse Error: 'meta' attribute is missing.", {}},
        {{}, "<meta/>", "[ResourceMeta] res - Parse Error: resource type is missing.", {}},
        {{}, Meta("Lua", ""), "[ResourceMeta] res - Parse Error: invalid resource type.", {}},
        {{}, Meta("lua", R"(<script type="server"/>)"), "[ResourceMeta] res - Parse Error: 'src' attribute is missing for script element.", {}},
        {{"a.lua"}, Meta("lua", R"(<script src="a.lua" type="server"/><script src="missing.lua" type="server"/>)"),
         "[ResourceMeta] res - Parse Error: script 'missing.lua' doesn't exist.", {{"a.lua", ServerScript}}},
        {{"main.LUA"}, Meta("lua", R"(<script src="main.LUA" type="server"/>)"), "[ResourceMeta] res - Parse Error: script 'main.LUA' isn't a lua file.", {}},
        {{"main"}, Meta("lua", R"(<script src="main" type="server"/>)"), "[ResourceMeta] res - Parse Error: script 'main' isn't a lua file.", {}},
        {{"lib.d/main"}, Meta("lua", R"(<script src="lib.d/main" type="server"/>)"), "[ResourceMeta] res - Parse Error: script 'lib.d/main' isn't a lua file.", {}},
        {{"main.lua"}, Meta("squirrel", R"(<script src="main.lua" type="server"/>)"), "[ResourceMeta] res - Parse Error: script 'main.lua' isn't a squirrel file.", {}},
        {{"main.lua"}, Meta("lua", R"(<script src="main.lua"/>)"), "[ResourceMeta] res - Parse Error: script 'main.lua' has no type specified.", {}},
        {{}, Meta("lua", R"(<file/>)"), "[ResourceMeta] res - Parse Error: 'src' attribute is missing for file element.", {}},
        {{}, Meta("lua", R"(<file src="nope.txt"/>)"), "[ResourceMeta] res - Parse Error: file 'nope.txt' doesn't exist.", {}},
        {{"run.exe"}, Meta("lua", R"(<file src="run.exe"/>)"), "[ResourceMeta] res - Parse Error: blocked file run.exe.", {}},
        {{"a.bat", "b.bat"}, Meta("lua", R"(<file src="*.bat"/>)"), "[ResourceMeta] res - Parse Error: blocked file ", {}},
        {{}, Meta("lua", R"(<export type="server"/>)"), "[ResourceMeta] res - Parse Error: 'function' attribute is missing for export element.", {}},
        {{}, Meta("lua", R"(<export function="f"/>)"), "[ResourceMeta] res - Parse Error: export 'f' has no type specified.", {}},
        // Sources must stay inside the resource folder.
        {{}, Meta("lua", R"(<file src="/etc"/>)"), "[ResourceMeta] res - Parse Error: file '/etc' doesn't exist.", {}},
        {{}, Meta("lua", R"(<file src="/etc/*"/>)"), "[ResourceMeta] res - Parse Error: file '/etc/*' doesn't exist.", {}},
        {{"../outside.txt"}, Meta("lua", R"(<file src="../outside.txt"/>)"), "[ResourceMeta] res - Parse Error: file '../outside.txt' doesn't exist.", {}},
        {{"../outside.txt", "sub/"}, Meta("lua", R"(<file src="sub/../../*.txt"/>)"), "[ResourceMeta] res - Parse Error: file 'sub/../../*.txt' doesn't exist.", {}},
        {{"../ext/e.txt", "ext->../ext"}, Meta("lua", R"(<file src="ext/*.txt"/>)"), "[ResourceMeta] res - Parse Error: file '../ext/e.txt' doesn't exist.", {}},
        // Links are followed before the check, for literal paths as for patterns.
        {{"../out.lua", "evil.lua->../out.lua"}, Meta("lua", R"(<script src="evil.lua" type="server"/>)"), "[ResourceMeta] res - Parse Error: script 'evil.lua' doesn't exist.", {}},
        {{"../out.lua", "pinned.lua->{root}/out.lua"}, Meta("lua", R"(<script src="pinned.lua" type="server"/>)"), "[ResourceMeta] res - Parse Error: script 'pinned.lua' doesn't exist.", {}},
        {{"../ext/e.lua", "ext->../ext"}, Meta("lua", R"(<script src="ext/e.lua" type="server"/>)"), "[ResourceMeta] res - Parse Error: script 'ext/e.lua' doesn't exist.", {}},
        {{"../ext/e.txt", "ext->../ext"}, Meta("lua", R"(<file src="ext/../ext/e.txt"/>)"), "[ResourceMeta] res - Parse Error: file 'ext/../ext/e.txt' doesn't exist.", {}},
        {{"../o.txt", "l.txt->../o.txt"}, Meta("lua", R"(<file src="*.txt"/>)"), "[ResourceMeta] res - Parse Error: file '../o.txt' doesn't exist.", {}},
        {{"loop->loop"}, Meta("lua", R"(<file src="loop"/>)"), "[ResourceMeta] res - Parse Error: file 'loop' doesn't exist.", {}},
        // The matcher's errors fail the load.
        {{"a.lua"}, Meta("lua", R"(<script src="[z-a]*.lua" type="server"/>)"), "[ResourceMeta] res - Parse Error: pattern '[z-a]*.lua' can't be expanded (", {}},
        {{}, Meta("lua", "<file src=\"" + longName + "/*.txt\"/>"), "[ResourceMeta] res - Parse Error: pattern '" + longName + "/*.txt' can't be expanded (", {}},
        {lattice, Meta("lua", "<file src=\"" + fourteenLevels + "\"/>"), "[ResourceMeta] res - Parse Error: pattern '" + fourteenLevels + "' can't be expanded (lists more than 10000 paths).", {}},
        {{}, Meta("lua", "<file src=\"" + tooLong + "\"/>"), "[ResourceMeta] res - Parse Error: pattern '" + tooLong + "' can't be expanded (longer than 4096 bytes).", {}},
        // Scripts are read before files, and a failing file stops before the exports.
        {{"a.lua"}, Meta("lua", R"(<file src="nope.txt"/><script src="a.lua" type="server"/><script src="b.lua" type="server"/>)"),
         "[ResourceMeta] res - Parse Error: script 'b.lua' doesn't exist.", {{"a.lua", ServerScript}}},
        {{}, Meta("lua", R"(<export function="f"/><file src="nope.txt"/>)"), "[ResourceMeta] res - Parse Error: file 'nope.txt' doesn't exist.", {}},
    };
    for (const Case& c : cases)
    {
        const std::string message = Replaced(c.message);
        SCOPED_TRACE(message);
        Reset();
        for (const std::string& entry : c.entries)
            Make(entry);
        // An empty string leaves the folder without meta.xml, which has its own message; the row
        // with a single space does write a file and expects a load error instead.
        if (!c.meta.empty())
            WriteMeta(c.meta);
        TestResource resource("res", folder());
        // Doesn't stop the test, so the log and list are still checked and later rows still run.
        EXPECT_FALSE(resource.Load());
        // Together with the next check this proves that the one error logged is the expected one,
        // with no second error beside it.
        EXPECT_EQ(CountLines("error "), 1u) << log.Text();
        EXPECT_EQ(CountLines("error " + message), 1u) << log.Text();
        EXPECT_EQ(FileRows(resource), c.filesBefore);
    }
}

// The trace line is no proof that a record exists: "Client" and "any" are not accepted usage
// words, so both lists stay empty while the load succeeds and reports both items as added.
TEST_F(ResourceMetaTest, SkippedUsageWordsAreStillLoggedAsAdded)
{
    Make("other.lua");
    WriteMeta(Meta("lua", R"(<script src="other.lua" type="Client"/><export function="f3" type="any"/>)"));
    TestResource resource("res", folder());
    ASSERT_TRUE(resource.Load());
    EXPECT_TRUE(resource.fileList.empty());
    EXPECT_TRUE(resource.exportList.empty());
    EXPECT_EQ(CountLines("trace [ResourceMeta] Add script other.lua to resource res."), 1u) << log.Text();
    EXPECT_EQ(CountLines("trace [ResourceMeta] Add export f3 to resource res."), 1u) << log.Text();
}

TEST_F(ResourceMetaTest, FileRecordsReferToTheirOwnerAndStartUncached)
{
    Make("main.lua");
    Make("data.bin");
    WriteMeta(Meta("lua", R"(<script src="main.lua" type="shared"/><file src="data.bin"/>)"));
    int marker = 0;
    // Just a recognisable non-null address. No Resource lives there, so the pointer may be stored
    // and compared but never followed, by the test or by Load.
    Resource* owner = reinterpret_cast<Resource*>(&marker);
    TestResource resource("res", folder(), owner);
    ASSERT_TRUE(resource.Load());
    // Without this an empty list would skip the loop and pass.
    ASSERT_EQ(resource.fileList.size(), 2u);
    for (const auto& file : resource.fileList)
    {
        EXPECT_EQ(file->owner, owner);
        // Make wrote 11 bytes to data.bin, yet size stays 0 and hash empty: loading lists files
        // without filling in these fields.
        EXPECT_TRUE(file->hash.empty());
        EXPECT_EQ(file->size, 0u);
    }
    EXPECT_EQ(CountLines("trace [ResourceMeta] Add file data.bin to resource res."), 1u) << log.Text();
}

// The folder is reached through a link beside it. Sources are checked after links are followed, so
// the folder's own path must be resolved as well, or each source would seem to lie outside it. One
// literal path and one pattern cover both ways of finding files.
TEST_F(ResourceMetaTest, AResourceFolderThatIsALinkLoads)
{
    Make("sub/a.lua");
    Make("sub/b.txt");
    WriteMeta(Meta("lua", R"(<script src="sub/a.lua" type="server"/><file src="sub/*.txt"/>)"));
    fs::create_directory_symlink(folder(), root / "alias");
    TestResource resource("res", root / "alias");
    ASSERT_TRUE(resource.Load()) << log.Text();
    // Compared unsorted, which is stable because the pattern has a single match and scripts come
    // before files.
    EXPECT_EQ(FileRows(resource), (std::vector<FileRow>{{"sub/a.lua", ServerScript}, {"sub/b.txt", PlainFile}}));
}

// The meta file is read before it is parsed, and only when it is a regular
// file: a FIFO would hold the reader until someone writes to it.
TEST_F(ResourceMetaTest, MetaFileThatIsNoRegularFileFailsTheLoad)
{
    for (bool fifo : {true, false})
    {
        // Clears away the FIFO of the first round, so that a folder can take the same name in the
        // second.
        Reset();
        if (fifo)
            ASSERT_EQ(::mkfifo((folder() / "meta.xml").c_str(), 0600), 0);
        else
            fs::create_directory(folder() / "meta.xml");
        TestResource resource("res", folder());
        EXPECT_FALSE(resource.Load());
        // Both kinds share this message, which differs from the one for a meta file that can't be
        // found.
        EXPECT_EQ(CountLines("error [ResourceMeta] Failed to load meta file of resource res (error: not a regular file)."), 1u)
            << log.Text();
    }
}
