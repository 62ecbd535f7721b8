#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/GlobMatch.h"

namespace fs = std::filesystem;

namespace
{
using PathSet = std::set<fs::path>;

// A scratch tree per test; entries are made relative to `root`.
class GlobMatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() / ("bwk-glob-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void File(const std::string& path)
    {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << "x";
    }
    void Dir(const std::string& path) { fs::create_directories(root / path); }
    void Link(const std::string& path, const std::string& target)
    {
        fs::create_directories((root / path).parent_path());
        fs::create_directory_symlink(target, root / path);
    }
    std::vector<fs::path> Match(const std::string& pattern, bool directoriesOnly = false)
    {
        return GlobMatch(root.string() + "/" + pattern, directoriesOnly);
    }
    PathSet Paths(std::initializer_list<const char*> paths) const
    {
        PathSet set;
        for (const char* path : paths)
            set.insert(root.string() + "/" + path);
        return set;
    }
    static PathSet AsSet(const std::vector<fs::path>& paths) { return PathSet(paths.begin(), paths.end()); }

    fs::path root;
};

// Restores an environment variable when the test ends.
class ScopedEnv
{
public:
    explicit ScopedEnv(const char* name) : name(name)
    {
        if (const char* value = std::getenv(name))
            saved = value;
    }
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> saved;
};
}

TEST_F(GlobMatchTest, StarListsVisibleMatchesAsAbsolutePaths)
{
    File("a/x.dat");
    File("a/y.dat");
    File("a/z.txt");
    File("a/.dat");
    File("a/w.DAT");
    EXPECT_EQ(AsSet(Match("a/*.dat")), Paths({"a/x.dat", "a/y.dat"}));
    EXPECT_EQ(AsSet(Match("a/*.DAT")), Paths({"a/w.DAT"}));
    EXPECT_EQ(AsSet(Match("a/?.txt")), Paths({"a/z.txt"}));
    EXPECT_TRUE(Match("missing/*.dat").empty());
}

TEST_F(GlobMatchTest, HiddenEntriesAreSkippedOnlyByWildcards)
{
    Dir("h/.git");
    File("h/.env.local");
    File("h/visible");
    EXPECT_EQ(AsSet(Match("h/*")), Paths({"h/.env.local", "h/visible"}));
    // Literal paths are returned unchanged when they exist, hidden or not.
    EXPECT_EQ(Match("h/.git"), std::vector<fs::path>{root / "h/.git"});
    EXPECT_EQ(Match("h/"), std::vector<fs::path>{root.string() + "/h/"});
    EXPECT_TRUE(Match("h/nothing").empty());
    EXPECT_TRUE(Match("h/visible/").empty());
}

TEST_F(GlobMatchTest, DoubleStarDescendsDepthFirstAndSkipsHiddenFolders)
{
    File("r/x.dat");
    File("r/b/c/y.dat");
    File("r/b/n.txt");
    File("r/.cache/z.dat");
    Dir("r/d");

    EXPECT_EQ(AsSet(Match("r/**/*.dat")), Paths({"r/x.dat", "r/b/c/y.dat"}));

    std::vector<fs::path> all = Match("r/**");
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), fs::path(root.string() + "/r/"));
    EXPECT_EQ(AsSet(all), Paths({"r/", "r/x.dat", "r/b", "r/b/c", "r/b/c/y.dat", "r/b/n.txt", "r/d"}));
    // Each folder is followed directly by everything below it.
    for (size_t i = 1; i < all.size(); ++i)
    {
        const std::string prefix = all[i].string() + "/";
        size_t below = std::count_if(all.begin(), all.end(), [&](const fs::path& p) { return p.string().starts_with(prefix); });
        for (size_t k = i + 1; k <= i + below; ++k)
            EXPECT_TRUE(all[k].string().starts_with(prefix)) << all[k] << " should follow " << all[i];
    }
}

TEST_F(GlobMatchTest, DoubleStarInsideANameIsAnOrdinaryStar)
{
    File("s/xaby");
    File("s/xy");
    File("s/sub/xzy");
    EXPECT_EQ(AsSet(Match("s/x**y")), Paths({"s/xaby", "s/xy"}));
}

TEST_F(GlobMatchTest, TrailingSlashAndDirectoriesOnlyYieldFolders)
{
    Dir("t/one");
    Dir("t/two");
    File("t/file");
    Link("t/link", "one");
    EXPECT_EQ(AsSet(Match("t/*/")), Paths({"t/one/", "t/two/", "t/link/"}));
    EXPECT_EQ(AsSet(Match("t/*", true)), Paths({"t/one", "t/two", "t/link"}));
    EXPECT_EQ(AsSet(Match("t/*")), Paths({"t/one", "t/two", "t/link", "t/file"}));
}

TEST_F(GlobMatchTest, NamePatterns)
{
    struct Case
    {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*.dat", "x.dat", true},          {"*.DAT", "x.dat", false},       {"a[b*", "a[bc", true},
        {"[!a-c]x", "dx", true},           {"[!a-c]x", "ax", false},        {"[]a]", "]", true},
        {"[]a]", "a", true},               {"[]a]", "dx", false},           {"a\\b*", "a\\bc", true},
        {"a\\b*", "abc", false},           {"[^a]", "^", true},             {"[^a]", "a", true},
        {"[\\]", "\\", true},              {"[+--]", ",", true},            {"[a[:b]", ":", true},
        {"my file.*", "my file.dat", true}, {"a-?", "a-b", true},           {"c&d~e#*", "c&d~e#f", true},
        {"(?)", "(x)", true},              {"{?}", "{y}", true},            {"p+?", "p+q", true},
        {"^?$", "^z$", true},              {"a.?", "axb", false},           {"a?b", "a.b", true},
        {"t\t*", "t\tab", true},           {"x*y", "x\ny", false},          {"x?y", "x\ry", false},
        // A name that is a single line break matches every name pattern.
        {"[q]", "\n", true},               {"?", "\r", true},
    };
    std::set<std::string> names;
    for (const Case& c : cases)
        names.insert(c.name);
    for (const std::string& name : names)
        File("n/" + name);
    for (const Case& c : cases)
    {
        PathSet found = AsSet(Match(std::string("n/") + c.pattern));
        EXPECT_EQ(found.count(root / "n" / c.name) == 1, c.matches) << "pattern " << c.pattern << " name " << c.name;
    }
}

TEST_F(GlobMatchTest, InvalidSetRaisesOnlyWhenANameIsTested)
{
    File("e/.hidden");
    EXPECT_TRUE(Match("e/[z-a]").empty());
    File("e/visible");
    EXPECT_THROW(Match("e/[z-a]"), std::regex_error);
}

TEST_F(GlobMatchTest, SymbolicLinkCycleEndsAndDiamondIsListedTwice)
{
    File("c/.store/common/s.dat");
    Link("c/left/l", "../.store/common");
    Link("c/right/r", "../.store/common");
    Link("c/loop/back", "..");
    Link("c/self", ".");
    Link("c/deep/er/up", "../..");

    EXPECT_EQ(AsSet(Match("c/**/*.dat")), Paths({"c/left/l/s.dat", "c/right/r/s.dat"}));
    std::vector<fs::path> all = Match("c/**");
    EXPECT_EQ(std::count(all.begin(), all.end(), root / "c/left/l/s.dat"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), root / "c/right/r/s.dat"), 1);
    // Links back to a folder on the way down are listed but not entered.
    for (const char* link : {"c/loop/back", "c/self", "c/deep/er/up"})
    {
        EXPECT_EQ(std::count(all.begin(), all.end(), root / link), 1) << link;
        for (const fs::path& path : all)
            EXPECT_FALSE(path.string().starts_with((root / link).string() + "/")) << path;
    }
}

TEST_F(GlobMatchTest, FixedPartWithWildcardCharactersActsAsPattern)
{
    File("srv[1]/a.dat");
    File("srv1/b.dat");
    EXPECT_EQ(AsSet(Match("srv[1]/*.dat")), Paths({"srv1/b.dat"}));
}

TEST_F(GlobMatchTest, TildeIsReplacedByHome)
{
    ScopedEnv home("HOME");
    File("a/x.dat");
    ::setenv("HOME", root.c_str(), 1);
    EXPECT_EQ(AsSet(GlobMatch("~/a/*.dat")), Paths({"a/x.dat"}));
    // The text after "~" follows HOME directly: "~a" is no user lookup.
    ::setenv("HOME", (root.string() + "/").c_str(), 1);
    EXPECT_EQ(AsSet(GlobMatch("~a/*.dat")), Paths({"a/x.dat"}));

    const char* message = "error: Unable to expand `~` - HOME environment variable not set.";
    for (bool unset : {true, false})
    {
        unset ? ::unsetenv("HOME") : ::setenv("HOME", "", 1);
        try
        {
            GlobMatch("~/a/*.dat");
            ADD_FAILURE() << "no error raised";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

TEST_F(GlobMatchTest, PatternWithoutFolderSearchesTheWorkingDirectory)
{
    File("w/x.dat");
    File("w/sub/y.dat");
    const fs::path previous = fs::current_path();
    fs::current_path(root / "w");
    std::vector<fs::path> flat = GlobMatch("*.dat");
    std::vector<fs::path> deep = GlobMatch("**");
    fs::current_path(previous);

    EXPECT_EQ(flat, std::vector<fs::path>{"x.dat"});
    ASSERT_FALSE(deep.empty());
    EXPECT_EQ(deep.front(), fs::path("."));
    EXPECT_EQ(PathSet(deep.begin(), deep.end()), (PathSet{".", "x.dat", "sub", "sub/y.dat"}));
}

TEST_F(GlobMatchTest, UntestablePathRaisesFileSystemError)
{
    const std::string tooLong(300, 'x');
    EXPECT_THROW(Match(tooLong), fs::filesystem_error);
    EXPECT_THROW(Match(tooLong + "/*.dat"), fs::filesystem_error);
}

TEST(GlobIsHiddenTest, AgreesWithTheExpressionOnShortPaths)
{
    const std::regex hidden(R"(^(.*\/)*\.[^\.\/]+\/*$)", std::regex::ECMAScript);
    const std::string alphabet = "a./\n\r";
    std::vector<std::string> level{""};
    for (int length = 0; length <= 6; ++length)
    {
        std::vector<std::string> next;
        for (const std::string& text : level)
        {
            EXPECT_EQ(GlobIsHidden(text), std::regex_search(text, hidden)) << '"' << text << '"';
            for (char c : alphabet)
                next.push_back(text + c);
        }
        level = std::move(next);
    }
}

TEST(GlobIsHiddenTest, NamedCases)
{
    for (const char* path : {".git", "dir/.cache", "a/.b/", "/.x//", ".\n"})
        EXPECT_TRUE(GlobIsHidden(path)) << path;
    for (const char* path : {".", "..", "..x", ".env.local", "", "/", "a\n/.git", "a.b", ".a/b"})
        EXPECT_FALSE(GlobIsHidden(path)) << path;
    // Long paths stay fast: the expression would take seconds here.
    EXPECT_TRUE(GlobIsHidden(std::string(200, '/') + ".git"));
}
