/*
 * Checks which file a URL opens through a table of mounted folders, and that nothing outside a
 * folder is reached by dots, doubled slashes or links. Each test gets a fresh tree of real files
 * and links on disk, removed afterwards, and compares the real path of what was opened.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/HttpMountTable.h"

namespace fs = std::filesystem;

namespace
{
class HttpMountTableTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side out of each other's tree; what
        // an earlier run left under the same name is cleared first.
        root = fs::temp_directory_path() / ("bwk-mounts-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "a" / "sub");
        fs::create_directories(root / "b");
        Write(root / "a" / "sub" / "x.txt", "ax");
        Write(root / "b" / "y.txt", "by");
        Write(root / "secret.txt", "secret");
        fs::create_symlink(root / "secret.txt", root / "a" / "out");
        fs::create_symlink(root / "a" / "sub" / "x.txt", root / "a" / "in");
    }
    void TearDown() override { fs::remove_all(root); }

    static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // The opened file's real path, or "" when nothing was served.
    std::string Served(std::string_view url) const
    {
        HttpMountedFile file = table.Open(url);
        if (file.fd < 0)
            return "";
        ::close(file.fd);
        // The root is made canonical because the temporary folder may itself lie behind a link,
        // and the opened path is a real one.
        return fs::path(file.path).lexically_relative(fs::canonical(root)).string();
    }

    fs::path root;
    HttpMountTable table;
};

TEST_F(HttpMountTableTest, ServesOnlyFilesInsideTheFolder)
{
    ASSERT_TRUE(table.Add("/r/a", root / "a"));
    // The secret file exists, so an empty result means refusal and not absence. In
    // /r/a//etc/passwd the rest of the URL is an absolute path, which would replace the folder if
    // simply joined to it. /r/ab shows that a prefix ends at a slash.
    const std::pair<const char*, const char*> cases[] = {
        {"/r/a/sub/x.txt", "a/sub/x.txt"},
        {"/r/a/in", "a/sub/x.txt"},  // a link that stays inside is fine
        {"/r/a/out", ""},
        {"/r/a/../secret.txt", ""},
        {"/r/a/sub/../../secret.txt", ""},
        {"/r/a//etc/passwd", ""},
        {"/r/a/sub", ""},
        {"/r/a", ""},
        {"/r/ab/sub/x.txt", ""},
        {"/r/a/missing", ""},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(Served(url), expected) << url;
}

TEST_F(HttpMountTableTest, FirstMountHoldingTheFileAnswers)
{
    ASSERT_TRUE(table.Add("/m", root / "a"));
    ASSERT_TRUE(table.Add("/m/sub", root / "b"));
    EXPECT_EQ(Served("/m/sub/x.txt"), "a/sub/x.txt");
    // The folder a has no sub/y.txt, so the search goes on to the second mount. Once /m is
    // removed, x.txt is gone too, as b does not hold it.
    EXPECT_EQ(Served("/m/sub/y.txt"), "b/y.txt");
    EXPECT_TRUE(table.Remove("/m"));
    EXPECT_FALSE(table.Remove("/m"));
    EXPECT_EQ(Served("/m/sub/x.txt"), "");
}

TEST_F(HttpMountTableTest, RefusesMissingFoldersAndRelativePrefixes)
{
    EXPECT_FALSE(table.Add("/x", root / "none"));
    EXPECT_FALSE(table.Add("x", root / "a"));
    EXPECT_FALSE(table.Add("/x", root / "secret.txt"));
}
}
