/*
 * Checks the texts the server's HTTP routes are built from, without a server running: the verdict
 * on a client's version, the comparison of tokens, and the manifest and statistics documents. The
 * functions under test take plain values and return a string or a yes or no. An empty error text
 * means that the client may join.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "net/HttpRoutes.h"

namespace
{
const std::string Missing = "Missing client version. Please update Brindlewick to play on this server.";
const std::string Old = "Incompatible client version (Version 3 required). Please update Brindlewick to play on "
                        "this server.";
const std::string Invalid = "Invalid client version.";

TEST(HttpRoutesTest, VersionRule)
{
    struct Case
    {
        const char* target;
        std::string error;
    };
    // The whole value must be one finite number, and at least 3: 2.99e1 is 29.9 and passes, 2.9 is
    // too old, and 1e400 is invalid because it overflows a double. A parameter without a value is
    // invalid, not missing. The name must match whole, so "versions" does not count, and the first
    // of two decides, whatever the second says.
    const Case cases[] = {
        {"/client?version=3", ""},         {"/client?version=3.0", ""},       {"/client?version=2.99e1", ""},
        {"/client?version=1e3", ""},       {"/client?version=.5e1", ""},      {"/client?version=2.9", Old},
        {"/client?version=-4", Old},       {"/client?version=", Invalid},     {"/client?version", Invalid},
        {"/client?version=3x", Invalid},   {"/client?version=%203", Invalid}, {"/client?version=+3", Invalid},
        {"/client?version=0x10", Invalid}, {"/client?version=inf", Invalid},  {"/client?version=1e400", Invalid},
        {"/client?version=3e", Invalid},   {"/client?version=.", Invalid},    {"/client", Missing},
        {"/client?versions=3", Missing},   {"/client?a=1&version=3&version=x", ""},
        {"/client?version=x&version=3", Invalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpRoutes::VersionError(HttpRoutes::QueryParameter(c.target, "version")), c.error) << c.target;
}

TEST(HttpRoutesTest, FullServerReplacesTheVersionError)
{
    // A full server is reported before the version is looked at, from 32 of 32 on and also above
    // it. With a place free at 31, the version rule speaks again.
    EXPECT_EQ(HttpRoutes::JoinError(std::nullopt, 32, 32), "The server is full (32/32 players).");
    EXPECT_EQ(HttpRoutes::JoinError(std::string("1"), 33, 32), "The server is full (33/32 players).");
    EXPECT_EQ(HttpRoutes::JoinError(std::string("3"), 31, 32), "");
    EXPECT_EQ(HttpRoutes::JoinError(std::nullopt, 31, 32), Missing);
}

TEST(HttpRoutesTest, TokenMatchesOnlyTheWholeToken)
{
    EXPECT_TRUE(HttpRoutes::TokenMatches("abc", "abc"));
    for (const char* given : {"", "ab", "abd", "abcd", "ABC"})
        EXPECT_FALSE(HttpRoutes::TokenMatches(given, "abc")) << given;
    EXPECT_FALSE(HttpRoutes::TokenMatches("", ""));
    // The view is given its length, so it has three bytes like the token and differs only in the
    // last; a comparison that stopped at the NUL would see just two.
    EXPECT_FALSE(HttpRoutes::TokenMatches(std::string_view("ab\0", 3), "abc"));
}

TEST(HttpRoutesTest, ManifestListsStartedResourcesWithValidText)
{
    // A lone ff byte and a cut-off c3 are not valid UTF-8. Each must come out as the replacement
    // character U+FFFD, the bytes ef bf bd. The row marked false is not started and must be
    // absent.
    std::vector<ResourceRow> rows{
        {"run\xff", true, 7, {{"c.lua", std::string(64, 'a'), 7, ResourceFileType::ClientScript}}},
        {"idle", false, 0, {}},
    };
    std::string json = HttpRoutes::ManifestJson("", "host\xc3", rows, {});
    rapidjson::Document document;
    // RapidJSON does not check the encoding of strings by default; with this flag a stray byte
    // left in the text fails the parse.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
    ASSERT_FALSE(document.HasParseError()) << json;
    EXPECT_FALSE(document.HasMember("error"));
    EXPECT_STREQ(document["name"].GetString(), "host\xef\xbf\xbd");
    EXPECT_DOUBLE_EQ(document["version"].GetDouble(), 2.61);
    ASSERT_EQ(document["resources"].Size(), 1u);
    EXPECT_STREQ(document["resources"][0]["name"].GetString(), "run\xef\xbf\xbd");
    EXPECT_EQ(document["resources"][0]["files"][0]["size"].GetUint64(), 7u);
    EXPECT_EQ(document["addons"].Size(), 0u);
    EXPECT_NE(HttpRoutes::ManifestJson("full", "h", {}, {}).find(R"({"error":"full","name":"h")"), std::string::npos);
}

TEST(HttpRoutesTest, ManifestListsAddonsInLoadOrderWithTheirStreamFiles)
{
    const std::string archive(64, 'a'), stream(64, 'b');
    // The last figure of each row is the sum of its sizes, 4096 + 12 + 0 = 4108, and does not
    // appear in the document. The second addon has stream files but no archive, and is listed all
    // the same.
    std::vector<AddonRow> addons{
        {"cars", archive, 4096, {{"car.wft", stream, 12}, {"car.wtd", stream, 0}}, 4108},
        {"streams/only", "", 0, {{"x.wdr", stream, 3}}, 3},
    };
    // Compared as text, not parsed, so the order of the keys, the addons and their files is fixed
    // as well.
    EXPECT_EQ(HttpRoutes::ManifestJson("", "h", {}, addons),
              R"({"name":"h","version":2.61,"resources":[],"addons":[)"
              R"({"name":"cars","sha256":")" + archive + R"(","size":4096,"streamFiles":[)"
              R"({"name":"car.wft","sha256":")" + stream + R"(","size":12},)"
              R"({"name":"car.wtd","sha256":")" + stream + R"(","size":0}]},)"
              R"({"name":"streams/only","sha256":"","size":0,"streamFiles":[)"
              R"({"name":"x.wdr","sha256":")" + stream + R"(","size":3}]}]})");
}

TEST(HttpRoutesTest, StatsKeepNonFiniteFiguresOutOfTheDocument)
{
    ServerStats stats;
    stats.uptimeMs = 62999;
    // JSON has no way to write infinity, so the figure is sent as 0 and the document stays
    // readable.
    stats.tickAverageMs = std::numeric_limits<double>::infinity();
    stats.resources.push_back({"r", true, 1500, 42});
    rapidjson::Document document;
    document.Parse(HttpRoutes::StatsJson(stats, "2.6.1").c_str());
    ASSERT_FALSE(document.HasParseError());
    // Milliseconds become whole seconds with the rest cut off, not rounded: 62999 gives 62. The
    // peak call figure is divided by 1000 but keeps its fraction, so 1500 gives 1.5.
    EXPECT_EQ(document["uptime"].GetInt64(), 62);
    EXPECT_DOUBLE_EQ(document["tick"]["average"].GetDouble(), 0.0);
    EXPECT_DOUBLE_EQ(document["resources"][0]["peakCallMs"].GetDouble(), 1.5);
}
}
