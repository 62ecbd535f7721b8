/*
 * Checks the free helpers in Utils, mostly with tables of input and expected output that run
 * through one loop. The path, file, formatting and text helpers are tested independently of each
 * other, and no state passes between tests. The tables favour the edges: lengths at and just past
 * a limit, values on either side of a rounding step, and byte sequences cut in the middle. Only
 * the file test leaves the process, working in a scratch folder that it removes at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Utils.h"

TEST(UtilsTest, NormalizePath)
{
    // Backslashes become slashes, runs of them shrink to one, and those at either end go, so a
    // path of separators alone becomes empty. A "." segment is kept: this tidies separators and
    // does not resolve the path.
    const std::pair<std::string, std::string> cases[] = {
        {"/", ""},         {"\\\\", ""},       {"a\\b\\", "a/b"},  {"\\a\\\\b/", "a/b"},
        {"//x//y//", "x/y"}, {"Maps/./Race", "Maps/./Race"}, {"", ""}, {"plain", "plain"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(Utils::NormalizePath(input), expected) << input;
}

TEST(UtilsTest, IsValidPath)
{
    struct Case
    {
        std::string text;
        bool subFolders;
        bool valid;
    };
    // Device names are refused in any case and with any extension, also as the last part of a
    // longer path, but only as whole names: "console", "com10" and "com0" pass. Either slash
    // counts as a subfolder and needs the flag. Empty, "." and ".." segments fail, as does a name
    // ending in a dot or a space. Control characters, 0x7F included, are refused while UTF-8 bytes
    // pass. The length limit is 512 bytes, inclusive.
    const Case cases[] = {
        {"race", false, true},
        {"maps/race", true, true},
        {"maps/race", false, false},
        {"a\\b", false, false},
        {"a\\b", true, true},
        {"con", false, false},
        {"Com1.txt", false, false},
        {"lpt9.dat.x", false, false},
        {"maps/aux.lua", true, false},
        {"a/../b", true, false},
        {"a/./b", true, false},
        {"a//b", true, false},
        {"/a", true, false},
        {"a/", true, false},
        {"name.", false, false},
        {"name ", false, false},
        {"console", false, true},
        {"com10", false, true},
        {"com0", false, true},
        {"", false, false},
        {"a*b", false, false},
        {"a:b", false, false},
        {"a\"b", false, false},
        {"a|b", false, false},
        {"a\x7f", false, false},
        {"a\x1f", false, false},
        {"caf\xc3\xa9", false, true},
        {std::string(512, 'a'), false, true},
        {std::string(513, 'a'), false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::IsValidPath(c.text, c.subFolders), c.valid) << c.text << " sub=" << c.subFolders;
}

TEST(UtilsTest, GetFileName)
{
    // The name is what follows the last separator of either kind, so a path that ends in one has
    // an empty name.
    EXPECT_EQ(Utils::GetFileName("a/b/c.lua"), "c.lua");
    EXPECT_EQ(Utils::GetFileName("a\\b"), "b");
    EXPECT_EQ(Utils::GetFileName("dir/"), "");
    EXPECT_EQ(Utils::GetFileName("file"), "file");
}

TEST(UtilsTest, ReadFile)
{
    auto dir = std::filesystem::temp_directory_path() / ("bwk-utils-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Starts with content so that reading the empty file shows the old bytes are replaced, not
    // kept.
    std::vector<uint8_t> data{1, 2, 3};

    std::ofstream(dir / "empty").close();
    EXPECT_TRUE(Utils::ReadFile(dir / "empty", data));
    EXPECT_TRUE(data.empty());

    // The length of 6 is given because the text holds a NUL, where a plain literal would end. NUL,
    // CR LF and 0xFF must come back unchanged, which rules out text handling on the way.
    std::ofstream(dir / "bytes", std::ios::binary) << std::string("a\0b\r\n\xff", 6);
    EXPECT_TRUE(Utils::ReadFile(dir / "bytes", data));
    EXPECT_EQ(data, (std::vector<uint8_t>{'a', 0, 'b', '\r', '\n', 0xFF}));
    std::string text = "left alone";
    std::string reason;
    ASSERT_TRUE(Utils::ReadRegularFile(dir / "bytes", text, &reason)) << reason;
    EXPECT_EQ(text, std::string("a\0b\r\n\xff", 6));

    // A FIFO with no writer and a device that never ends are refused at once.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case
    {
        std::filesystem::path path;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "fifo", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir, "not a regular file"},
        {dir / "missing", "No such file or directory"},
    };
    // Each refusal must also leave the caller's buffer as it was, so both buffers are refilled
    // before every call. Otherwise a change made by one case could hide in the next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path.string());
        text = "left alone";
        EXPECT_FALSE(Utils::ReadRegularFile(c.path, text, &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(text, "left alone");
        data = {1, 2, 3};
        EXPECT_FALSE(Utils::ReadFile(c.path, data));
        EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
    }
    std::filesystem::remove_all(dir);
}

TEST(UtilsTest, UrlEncode)
{
    // Letters, digits and - . _ ~ stay, and so does the slash, so a whole path can be encoded in
    // one call. Other bytes become % and two upper-case hex digits, one byte at a time.
    EXPECT_EQ(Utils::UrlEncode("a-b.c/d_e~f09"), "a-b.c/d_e~f09");
    EXPECT_EQ(Utils::UrlEncode("a b&c\xff"), "a%20b%26c%FF");
}

TEST(UtilsTest, FormatBytesAndRate)
{
    // Sizes are cut down to whole units, not rounded: 1048575 bytes is just under 1024 KB and
    // shows as 1023 KB. Rates differ in that a negative one counts as 0 and megabytes keep a
    // decimal.
    EXPECT_EQ(Utils::FormatBytes(0), "0 B");
    EXPECT_EQ(Utils::FormatBytes(1023), "1023 B");
    EXPECT_EQ(Utils::FormatBytes(1024), "1 KB");
    EXPECT_EQ(Utils::FormatBytes(1048575), "1023 KB");
    EXPECT_EQ(Utils::FormatBytes(3 * 1048576 + 5), "3 MB");
    EXPECT_EQ(Utils::FormatRate(-5), "0 B/s");
    EXPECT_EQ(Utils::FormatRate(512.4), "512 B/s");
    EXPECT_EQ(Utils::FormatRate(2048), "2 KB/s");
    EXPECT_EQ(Utils::FormatRate(1.5 * 1048576), "1.5 MB/s");
}

TEST(UtilsTest, FormatDuration)
{
    // The step grows with the time, and halves round up. Short times go to the second (9.6 gives
    // 10s), then to 5 seconds (12 gives 10s, 13 gives 15s), from a minute to 10 seconds (65 gives
    // 1m 10s) and from ten minutes to whole minutes (629 gives 10m, 630 gives 11m). Rounding can
    // carry into the next form: 58 becomes 1m and 3570 becomes 1h 00m. A negative time means
    // unknown and shows as dashes.
    const std::pair<double, std::string> cases[] = {
        {-1, "--"},     {0, "0s"},      {9.4, "9s"},     {9.6, "10s"},    {12, "10s"},      {13, "15s"},
        {57.4, "55s"},  {58, "1m"},     {64, "1m"},      {65, "1m 10s"},  {125, "2m 10s"},  {594, "9m 50s"},
        {595, "10m"},   {600, "10m"},   {629, "10m"},    {630, "11m"},    {3569, "59m"},    {3570, "1h 00m"},
        {3600, "1h 00m"}, {7380, "2h 03m"},
    };
    for (const auto& [seconds, expected] : cases)
        EXPECT_EQ(Utils::FormatDuration(seconds), expected) << seconds;
}

TEST(UtilsTest, ExecutableDirAndClock)
{
    // On Linux /proc/self/exe links to the running binary, which gives an answer independent of
    // the working directory.
    EXPECT_EQ(Utils::GetExecutableDir(), std::filesystem::canonical("/proc/self/exe").parent_path());
    int64_t before = Utils::GetTimeMs();
    Utils::SleepMs(20);
    // Only the lower bound is checked, since the scheduler may wake the thread later than asked.
    EXPECT_GE(Utils::GetTimeMs() - before, 20);
    EXPECT_FALSE(Utils::GetProcessName().empty());
}

TEST(UtilsTest, EscapeLogText)
{
    EXPECT_EQ(Utils::EscapeLogText("plain name"), "plain name");
    // Control bytes, 0x7F and NUL become a visible \x and two hex digits, so a name can neither
    // start a new log line nor send a terminal colour code. The length of 11 keeps the NUL and the
    // z after it.
    EXPECT_EQ(Utils::EscapeLogText(std::string("a\nb\x1b[31m\x7f\0z", 11)), "a\\x0Ab\\x1B[31m\\x7F\\x00z");
    // Bytes above 0x7F (UTF-8) pass unchanged.
    EXPECT_EQ(Utils::EscapeLogText("J\xC3\xBCrgen"), "J\xC3\xBCrgen");
}

TEST(UtilsTest, EscapeLogTextCutsLongTextWithAMark)
{
    // The UTF-8 bytes of the ellipsis, which stands between the kept text and the count of bytes
    // left out.
    const std::string mark = "\xE2\x80\xA6";
    std::string bound(Utils::LogTextBound, 'n');
    // Text of exactly the bound is not cut; the mark appears from one byte more.
    EXPECT_EQ(Utils::EscapeLogText(bound), bound);
    EXPECT_EQ(Utils::EscapeLogText(bound + "xyz"), bound + mark + "(+3 bytes)");
    // The bound counts the text as sent; escaping may lengthen what is kept.
    std::string controls(Utils::LogTextBound + 1, '\n');
    std::string escaped;
    for (size_t i = 0; i < Utils::LogTextBound; ++i)
        escaped += "\\x0A";
    EXPECT_EQ(Utils::EscapeLogText(controls), escaped + mark + "(+1 bytes)");
    // A character that straddles the bound is left out whole.
    std::string straddling = std::string(Utils::LogTextBound - 1, 'n') + "\xC3\xBC" + "z";
    EXPECT_EQ(Utils::EscapeLogText(straddling), std::string(Utils::LogTextBound - 1, 'n') + mark + "(+3 bytes)");
    // Bytes that continue nothing do not move the cut by more than a character.
    std::string stray(Utils::LogTextBound + 10, '\x80');
    // The cut steps back over continuation bytes to find the start of a character, but at most 3,
    // as a UTF-8 character has no more than 4 bytes. Of bound + 10 bytes, bound - 3 are kept and
    // 13 reported.
    std::string kept = Utils::EscapeLogText(stray);
    EXPECT_EQ(kept, std::string(Utils::LogTextBound - 3, '\x80') + mark + "(+13 bytes)");

    std::string huge(8 * 1024 * 1024, 'n');
    // Beyond the bound there are 3 bytes of ellipsis and a count of at most 7 digits in its
    // brackets, 19 bytes in all, so 32 leaves room.
    EXPECT_LT(Utils::EscapeLogText(huge).size(), Utils::LogTextBound + 32);
}

TEST(UtilsTest, ToValidUtf8ReplacesEachIllFormedSequence)
{
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case
    {
        std::string in;
        std::string out;
    };
    // A valid beginning that is cut short is replaced as a whole, while a byte that cannot
    // continue what came before is judged on its own. So E2 82 before a bracket gives one mark,
    // but E0 80 AF gives three, since 80 may not follow E0. The byte that breaks a sequence is not
    // swallowed: it is read again as a possible start. NUL is valid and stays.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
        {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"\xFF", r},
        {"a\x80\xBF" "b", "a" + r + r + "b"},
        // Overlong forms and leads that begin nothing.
        {"\xC0\xAF", r + r},
        {"\xC1\xBF", r + r},
        {"\xE0\x80\xAF", r + r + r},
        {"\xF0\x80\x80\xAF", r + r + r + r},
        {"\xF5\x80", r + r},
        // Surrogates and code points above U+10FFFF.
        {"\xED\xA0\x80", r + r + r},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"\xF4\x90\x80\x80", r + r + r + r},
        // A cut sequence is one error, whatever follows.
        {"\xC3(", r + "("},
        {"\xE2\x82(", r + "("},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
    };
    // PrintToString shows the raw bytes as escapes, so a failing case can be told from the
    // message.
    for (const Case& c : cases)
        EXPECT_EQ(Utils::ToValidUtf8(c.in), c.out) << testing::PrintToString(c.in);
}
