/*
 * Checks the search for paths by pattern, the rule for hidden entries and the matcher for single
 * names. The search tests build a small tree of files, folders and links in a scratch folder, run
 * GlobMatch on it and compare the result as a set where order does not matter, or as a list where
 * order or repeats do. The name matcher is held against a slow second matcher over short texts,
 * and the hidden rule against a regular expression in the same way. HOME and the working directory
 * belong to the whole process, so the tests that change them put them back.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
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
#include "content/GlobNamePattern.h"

namespace fs = std::filesystem;

namespace
{
using PathSet = std::set<fs::path>;

// A scratch tree per test; entries are made relative to `root`.
class GlobMatchTest : public ::testing::Test
{
protected:
    // The folder name joins the process id and the test name, so test processes running side by
    // side do not share a tree. Clearing it first removes what a crashed process with the same id
    // may have left.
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
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a search starts.
        std::ofstream(root / path) << "x";
    }
    void Dir(const std::string& path) { fs::create_directories(root / path); }
    // The target is stored as given and resolves from the folder that holds the link, not from
    // root: Link("t/link", "one") leads to t/one.
    void Link(const std::string& path, const std::string& target)
    {
        fs::create_directories((root / path).parent_path());
        fs::create_directory_symlink(target, root / path);
    }
    // The pattern is joined as text, so a trailing slash or a doubled star reaches GlobMatch
    // exactly as the test wrote it.
    std::vector<fs::path> Match(const std::string& pattern, bool directoriesOnly = false)
    {
        return GlobMatch(root.string() + "/" + pattern, directoriesOnly);
    }
    // Paths compare element by element, and a trailing slash adds an empty last element. "t/one/"
    // and "t/one" are therefore different members, which lets tests check whether a result kept
    // its slash.
    PathSet Paths(std::initializer_list<const char*> paths) const
    {
        PathSet set;
        for (const char* path : paths)
            set.insert(root.string() + "/" + path);
        return set;
    }
    // Drops order and repeats. A test that cares how often a path is listed has to count in the
    // vector instead.
    static PathSet AsSet(const std::vector<fs::path>& paths) { return PathSet(paths.begin(), paths.end()); }

    fs::path root;
};

// Restores an environment variable when the test ends.
class ScopedEnv
{
public:
    explicit ScopedEnv(const char* name) : name(name)
    {
        // The value is copied because a later setenv may invalidate the pointer that getenv
        // returned.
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
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name;
    // Empty when the variable was not set, which differs from being set to an empty text: the
    // destructor unsets it in the first case and restores "" in the second.
    std::optional<std::string> saved;
};

// A second name matcher, written from the rules rather than from the code: a
// pattern is a list of steps matched by plain backtracking, fine for the short
// texts it is given here.
namespace byHand
{
struct Step
{
    enum Kind { Star, AnyOne, Set, Literal } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // a single character is a range of one
};

bool IsLineBreak(char c)
{
    return c == '\n' || c == '\r';
}

// A set is "[" then its text then "]": a "!" right after "[" negates it, and a
// "]" right after those is part of the text; a "[" with no such "]" is itself.
// In the text every character stands for itself ("\", "^", "[" too), and
// x-y stands for the characters from x to y unless the "-" is first or last;
// a range that runs down is an error.
std::optional<Step> ReadSet(std::string_view pattern, size_t& at)
{
    // On success `at` is moved to the closing "]". When no set can be read it stays where it was,
    // and the caller takes the "[" as a literal.
    Step set{Step::Set, 0, false, {}};
    size_t i = at + 1;
    set.negated = i < pattern.size() && pattern[i] == '!';
    i += set.negated;
    const size_t textBegin = i;
    size_t close = std::string_view::npos;
    // The test k > textBegin keeps a leading "]" in the text. In "[]a]" the text begins at 1, so
    // the "]" there is passed over, the one at 3 closes the set and the text is "]a".
    for (size_t k = textBegin; k < pattern.size(); ++k)
        if (pattern[k] == ']' && k > textBegin)
        {
            close = k;
            break;
        }
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view text = pattern.substr(textBegin, close - textBegin);
    for (size_t k = 0; k < text.size();)
    {
        // A range needs a character on both sides of the "-". "+--" is one range from "+" to "-",
        // which holds ","; in "a-" there is nothing at k + 2, so "a" and "-" are two single
        // characters.
        if (k + 2 < text.size() && text[k + 1] == '-')
        {
            // Compared as unsigned bytes because plain char may be signed, which would put bytes
            // above 127 below the ASCII characters. Takes compares the same way.
            if (static_cast<unsigned char>(text[k]) > static_cast<unsigned char>(text[k + 2]))
                throw std::regex_error(std::regex_constants::error_range);
            set.ranges.emplace_back(text[k], text[k + 2]);
            k += 3;
        }
        else
        {
            set.ranges.emplace_back(text[k], text[k]);
            ++k;
        }
    }
    at = close;
    return set;
}

std::vector<Step> Read(std::string_view pattern)
{
    std::vector<Step> steps;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        // ReadSet leaves i on the closing "]", and the loop's own step then moves past it. After a
        // failed read i still points at "[", which falls through to the literal case.
        std::optional<Step> set = pattern[i] == '[' ? ReadSet(pattern, i) : std::nullopt;
        if (set)
            steps.push_back(*set);
        else if (pattern[i] == '*')
            steps.push_back({Step::Star, 0, false, {}});
        else if (pattern[i] == '?')
            steps.push_back({Step::AnyOne, 0, false, {}});
        else
            steps.push_back({Step::Literal, pattern[i], false, {}});
    }
    return steps;
}

bool Takes(const Step& step, char c)
{
    switch (step.kind)
    {
    case Step::AnyOne:
    case Step::Star:
        return !IsLineBreak(c);
    case Step::Literal:
        return c == step.literal;
    case Step::Set:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    const bool inside = std::any_of(step.ranges.begin(), step.ranges.end(), [&](const auto& range) {
        return static_cast<unsigned char>(range.first) <= byte && byte <= static_cast<unsigned char>(range.second);
    });
    // Negation flips the answer for every byte, line breaks included, so "[!x]" takes a line break
    // although "?" does not.
    return inside != step.negated;
}

bool MatchFrom(const std::vector<Step>& steps, size_t s, std::string_view name)
{
    // The whole name has to be used up: once the steps run out, leftover characters mean no match.
    if (s == steps.size())
        return name.empty();
    if (steps[s].kind == Step::Star)
    {
        // The star first takes nothing, then one more character each round, with the remaining
        // steps tried on the rest. The check for the end comes after the try, so a star may also
        // take the entire name, while a line break stops it from growing.
        for (size_t taken = 0;; ++taken)
        {
            if (MatchFrom(steps, s + 1, name.substr(taken)))
                return true;
            if (taken == name.size() || IsLineBreak(name[taken]))
                return false;
        }
    }
    return !name.empty() && Takes(steps[s], name[0]) && MatchFrom(steps, s + 1, name.substr(1));
}

// A name that is one line break matches every pattern.
bool Matches(const std::vector<Step>& steps, std::string_view name)
{
    return name == "\n" || name == "\r" || MatchFrom(steps, 0, name);
}
}

// Every text over `alphabet` up to `maxLength` characters, shortest first.
std::vector<std::string> AllTexts(std::string_view alphabet, size_t maxLength)
{
    std::vector<std::string> texts{""};
    // The texts from begin to end are those of the previous length, and each is extended by every
    // character. With "ab" and length 2 the list grows from "" to a, b and then aa, ab, ba, bb.
    for (size_t begin = 0, length = 0; length < maxLength; ++length)
    {
        // The end is fixed before the loop because the loop appends to the same vector; otherwise
        // it would go on to extend its own results.
        const size_t end = texts.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                texts.push_back(texts[i] + c);
        begin = end;
    }
    return texts;
}
}

TEST_F(GlobMatchTest, StarListsVisibleMatchesAsAbsolutePaths)
{
    File("a/x.dat");
    File("a/y.dat");
    File("a/z.txt");
    // A star may stand for nothing, so "*.dat" fits this name too; it is missing from the result
    // because it is hidden.
    File("a/.dat");
    File("a/w.DAT");
    EXPECT_EQ(AsSet(Match("a/*.dat")), Paths({"a/x.dat", "a/y.dat"}));
    EXPECT_EQ(AsSet(Match("a/*.DAT")), Paths({"a/w.DAT"}));
    EXPECT_EQ(AsSet(Match("a/?.txt")), Paths({"a/z.txt"}));
    // A folder that does not exist gives an empty result, not an error.
    EXPECT_TRUE(Match("missing/*.dat").empty());
}

TEST_F(GlobMatchTest, HiddenEntriesAreSkippedOnlyByWildcards)
{
    Dir("h/.git");
    File("h/.env.local");
    File("h/visible");
    // A name counts as hidden when its leading dot is followed by no other dot, so .env.local is
    // listed while .git is not.
    EXPECT_EQ(AsSet(Match("h/*")), Paths({"h/.env.local", "h/visible"}));
    // Literal paths are returned unchanged when they exist, hidden or not.
    EXPECT_EQ(Match("h/.git"), std::vector<fs::path>{root / "h/.git"});
    EXPECT_EQ(Match("h/"), std::vector<fs::path>{root.string() + "/h/"});
    EXPECT_TRUE(Match("h/nothing").empty());
    // The trailing slash asks for a folder, and visible is a file.
    EXPECT_TRUE(Match("h/visible/").empty());
}

TEST_F(GlobMatchTest, DoubleStarDescendsDepthFirstAndSkipsHiddenFolders)
{
    File("r/x.dat");
    File("r/b/c/y.dat");
    File("r/b/n.txt");
    File("r/.cache/z.dat");
    Dir("r/d");

    // The doubled star also stands for no folder at all, which is how r/x.dat is found directly in
    // r.
    EXPECT_EQ(AsSet(Match("r/**/*.dat")), Paths({"r/x.dat", "r/b/c/y.dat"}));

    std::vector<fs::path> all = Match("r/**");
    ASSERT_FALSE(all.empty());
    // The starting folder comes first and keeps the slash of the pattern, unlike the folders found
    // below it.
    EXPECT_EQ(all.front(), fs::path(root.string() + "/r/"));
    EXPECT_EQ(AsSet(all), Paths({"r/", "r/x.dat", "r/b", "r/b/c", "r/b/c/y.dat", "r/b/n.txt", "r/d"}));
    // Each folder is followed directly by everything below it.
    for (size_t i = 1; i < all.size(); ++i)
    {
        const std::string prefix = all[i].string() + "/";
        // If a folder has `below` descendants, they must fill exactly the next `below` places. The
        // outer loop starts at 1 because the first entry already ends in a slash, and adding
        // another would give a prefix that nothing has.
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
    // The star pair does not cross a folder here, so s/sub/xzy is not found.
    EXPECT_EQ(AsSet(Match("s/x**y")), Paths({"s/xaby", "s/xy"}));
}

TEST_F(GlobMatchTest, TrailingSlashAndDirectoriesOnlyYieldFolders)
{
    Dir("t/one");
    Dir("t/two");
    File("t/file");
    Link("t/link", "one");
    // A link to a folder counts as a folder. With the slash in the pattern the results carry it
    // too; the directoriesOnly flag filters the same way but leaves the paths bare.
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
    // The rows cover unclosed sets, "]" as the first character of a set, the backslash as an
    // ordinary character, and characters special to regular expressions, such as "(", "+" and "$",
    // standing for themselves.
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
    // Several rows share a name, and the set creates each file once.
    std::set<std::string> names;
    for (const Case& c : cases)
        names.insert(c.name);
    for (const std::string& name : names)
        File("n/" + name);
    for (const Case& c : cases)
    {
        PathSet found = AsSet(Match(std::string("n/") + c.pattern));
        // All the names lie in one folder, so a pattern may also find names of other rows. Each
        // row therefore asks only whether its own name is among the results.
        EXPECT_EQ(found.count(root / "n" / c.name) == 1, c.matches) << "pattern " << c.pattern << " name " << c.name;
    }
}

TEST_F(GlobMatchTest, InvalidSetRaisesOnlyWhenANameIsTested)
{
    File("e/.hidden");
    // The only entry is hidden and is skipped before its name is tested, so the bad range raises
    // nothing yet.
    EXPECT_TRUE(Match("e/[z-a]").empty());
    File("e/visible");
    EXPECT_THROW(Match("e/[z-a]"), std::regex_error);
}

TEST_F(GlobMatchTest, SymbolicLinkCycleEndsAndDiamondIsListedTwice)
{
    // The store is hidden, so the doubled star reaches s.dat only through the two links.
    File("c/.store/common/s.dat");
    Link("c/left/l", "../.store/common");
    Link("c/right/r", "../.store/common");
    // This link, c/self and c/deep/er/up all resolve to c itself, which is always on the way down
    // to them.
    Link("c/loop/back", "..");
    Link("c/self", ".");
    Link("c/deep/er/up", "../..");

    EXPECT_EQ(AsSet(Match("c/**/*.dat")), Paths({"c/left/l/s.dat", "c/right/r/s.dat"}));
    // Counted in the vector, since a set would hide a repeat. Both routes to the shared folder are
    // listed because a folder is barred only while the search is inside it, not after an earlier
    // visit.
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
    // The folder really named srv[1] is not found: "[1]" is read as a set holding "1", which
    // matches srv1.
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
    // An unset and an empty HOME must give the same error.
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
    // Restored before the checks, because a failing ASSERT leaves the test at once and TearDown
    // would then delete the folder the process is working in.
    fs::current_path(previous);

    EXPECT_EQ(flat, std::vector<fs::path>{"x.dat"});
    ASSERT_FALSE(deep.empty());
    // The start is listed as ".", yet the entries below it carry no "./" in front.
    EXPECT_EQ(deep.front(), fs::path("."));
    EXPECT_EQ(PathSet(deep.begin(), deep.end()), (PathSet{".", "x.dat", "sub", "sub/y.dat"}));
}

TEST_F(GlobMatchTest, UntestablePathRaisesFileSystemError)
{
    // File systems commonly allow 255 bytes in a name. A longer one fails with an error other than
    // "not found", so it is raised instead of giving an empty result as a missing folder does.
    const std::string tooLong(300, 'x');
    EXPECT_THROW(Match(tooLong), fs::filesystem_error);
    EXPECT_THROW(Match(tooLong + "/*.dat"), fs::filesystem_error);
}

TEST(GlobIsHiddenTest, AgreesWithTheExpressionOnShortPaths)
{
    const std::regex hidden(R"(^(.*\/)*\.[^\.\/]+\/*$)", std::regex::ECMAScript);
    const std::string alphabet = "a./\n\r";
    std::vector<std::string> level{""};
    // Each round checks all texts of one length and builds the next length from them. Five
    // characters up to length 6 make 1 + 5 + 25 + ... + 15625 = 19531 texts.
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
    // A second dot in the last component makes it visible, as in "..x", and only the last
    // component counts, as in ".a/b". In "a\n/.git" the line break keeps the expression from
    // reaching the last slash.
    for (const char* path : {".", "..", "..x", ".env.local", "", "/", "a\n/.git", "a.b", ".a/b"})
        EXPECT_FALSE(GlobIsHidden(path)) << path;
    // Long paths stay fast: the expression would take seconds here.
    EXPECT_TRUE(GlobIsHidden(std::string(200, '/') + ".git"));
}

// The linear matcher gives the answers of the second matcher on every pattern
// and name over a small alphabet, and raises where a set runs down.
TEST(GlobNamePatternTest, AgreesWithASecondMatcherOnShortTexts)
{
    // Nine characters up to length 4 give 7381 patterns, and six up to length 3 give 259 names,
    // close to two million pairs. Longer texts would soon make the test too slow.
    const std::vector<std::string> patterns = AllTexts("a*?[]!-\\^", 4);
    const std::vector<std::string> names = AllTexts("a]-\\^\n", 3);
    for (const std::string& pattern : patterns)
    {
        std::vector<byHand::Step> steps;
        try
        {
            steps = byHand::Read(pattern);
        }
        catch (const std::regex_error&)
        {
            // A range that runs down has to be refused when the pattern is built, before any name
            // is matched.
            EXPECT_THROW(GlobNamePattern{pattern}, std::regex_error) << '"' << pattern << '"';
            continue;
        }
        const GlobNamePattern compiled(pattern);
        for (const std::string& name : names)
            ASSERT_EQ(compiled.Matches(name), byHand::Matches(steps, name))
                << "pattern \"" << pattern << "\" name \"" << name << '"';
    }
}

TEST(GlobNamePatternTest, LongPatternsAndNames)
{
    const std::string as(255, 'a');
    struct Case
    {
        std::string pattern;
        std::string name;
        bool matches;
    };
    // The rows with 63 and 64 a's put the star and the final "b" on either side of the 64th step,
    // where a state set kept in 64-bit words passes from one word to the next.
    const Case cases[] = {
        // Backtracking would try every way of spreading the a's over the stars.
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", as, false},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", as.substr(1) + "b", true},
        {"*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*c", as, false},
        // Steps beyond one machine word of states.
        {std::string(100, 'a') + "*", std::string(150, 'a'), true},
        {std::string(100, 'a') + "*", std::string(99, 'a'), false},
        {std::string(70, '?'), std::string(70, 'x'), true},
        {std::string(70, '?'), std::string(69, 'x'), false},
        {"*" + std::string(63, 'a') + "b*", std::string(63, 'a') + "b", true},
        {"*" + std::string(64, 'a') + "b", "x" + std::string(64, 'a') + "b", true},
        {"*" + std::string(64, 'a') + "b", std::string(64, 'a') + "c", false},
        // No star or question mark stands for a line break, a set may.
        {"a*b", "a\nb", false},
        {"a?b", "a\rb", false},
        {"a[!x]b", "a\nb", true},
        {"*", "\n", true},
        {"*", "\n\n", false},
        {"[", "[", true},
        {"*******x", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GlobNamePattern(c.pattern).Matches(c.name), c.matches)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << '"';
}

TEST_F(GlobMatchTest, NamePatternThatWouldBacktrackFinishes)
{
    File("n/" + std::string(200, 'a'));
    EXPECT_TRUE(Match("n/*a*a*a*a*a*a*a*a*a*a*a*a*b").empty());
    // Without the final "b" the same name matches, so the empty result above comes from the
    // pattern and not from the file being missed.
    EXPECT_EQ(Match("n/*a*a*a*a*a*a*a*a*a*a*a*a"), std::vector<fs::path>{root / "n" / std::string(200, 'a')});
}

TEST_F(GlobMatchTest, LimitsEndTheSearch)
{
    for (int i = 0; i < 12; ++i)
        File("many/f" + std::to_string(i));
    File("many/sub/x");
    for (int i = 0; i < 5; ++i)
        File("wide/d" + std::to_string(i) + "/x");
    File("wide/d0/y");
    struct Case
    {
        const char* pattern;
        // The first number bounds the folder entries visited, the second the paths listed.
        // Reaching a bound is allowed and one more is an error, so most patterns appear with the
        // exact numbers and again with one less.
        GlobLimits limits;
        const char* error;  // null: the search ends normally
    };
    // many holds 13 entries (f0..f11, sub), many/sub one; "**" lists "." as well.
    const Case cases[] = {
        {"many/*", {13, 13}, nullptr},
        {"many/*", {12, 13}, "visits more than 12 folder entries"},
        {"many/*", {13, 12}, "lists more than 12 paths"},
        {"many/**", {14, 15}, nullptr},
        {"many/**", {13, 15}, "visits more than 13 folder entries"},
        {"many/**", {14, 14}, "lists more than 14 paths"},
        {"many/f1*", {13, 3}, nullptr},
        {"many/f1*", {13, 2}, "lists more than 2 paths"},
        // The folders a level searches count as visits, not as paths.
        {"wide/*/y", {5, 1}, nullptr},
        {"wide/*/y", {4, 1}, "visits more than 4 folder entries"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pattern);
        try
        {
            std::vector<fs::path> found = GlobMatch(root.string() + "/" + c.pattern, false, c.limits);
            EXPECT_EQ(c.error, nullptr) << "no error raised";
        }
        catch (const std::length_error& error)
        {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST_F(GlobMatchTest, LinkLatticeStopsAtTheLimit)
{
    // Each level holds two links to the next: no cycle, yet 2^7 ways down to
    // the 1000 files of the last level.
    const int levels = 7;
    for (int i = 0; i < levels; ++i)
    {
        Dir("lat/" + std::to_string(i + 1));
        // Both links of a level lead to the same next folder, so each level doubles the number of
        // routes.
        Link("lat/" + std::to_string(i) + "/a", "../" + std::to_string(i + 1));
        Link("lat/" + std::to_string(i) + "/b", "../" + std::to_string(i + 1));
    }
    for (int i = 0; i < 1000; ++i)
        File("lat/7/f" + std::to_string(i));
    EXPECT_THROW(Match("lat/0/**"), std::length_error);
    const GlobLimits small{1000, 200};
    const std::string base = root.string() + "/lat/";
    EXPECT_THROW(GlobMatch(base + "0/*/*/*/*/*/*/*/*", false, small), std::length_error);
    // This would list only 2^7 = 128 paths, fewer than 200, so it is the limit on visits that ends
    // it.
    EXPECT_THROW(GlobMatch(base + "0/**/f1", false, small), std::length_error);
    EXPECT_EQ(GlobMatch(base + "5/*/*", false, small).size(), 4u);
    // Four routes lead from level 5 to the files. Reading them takes 2 + 4 links and 4 * 1000
    // files, 4006 visits, which is why this call needs more than `small` allows.
    EXPECT_EQ(GlobMatch(base + "5/**/f1", false, {5000, 200}).size(), 4u);
}

TEST_F(GlobMatchTest, PatternLongerThanAPathIsRefused)
{
    std::string components;
    // Gives 6000 characters, more than the 4096 of PATH_MAX on Linux.
    for (int i = 0; i < 3000; ++i)
        components += "*/";
    EXPECT_THROW(Match(components + "x"), std::length_error);
    EXPECT_THROW(Match(std::string(PATH_MAX, 'a') + "*"), std::length_error);
    // Up to the limit, many levels are no trouble.
    EXPECT_TRUE(Match(components.substr(0, 1500 * 2) + "x").empty());
}
