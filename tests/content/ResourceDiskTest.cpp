/*
 * Builds a small real folder tree for each test and checks how relative paths are resolved against
 * it and which are refused. Two tests go through the file system and its symbolic links and
 * compare the answer with a canonical path; the last judges a path by its text alone and uses none
 * of the files. The links a test adds sit inside the folders SetUp has made, so they depend on it
 * having run.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "content/ResourceDisk.h"

namespace fs = std::filesystem;

namespace
{
// A scratch folder holding the resource folder "res" and a neighbour "out".
class ResourceDiskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name keep tests that run side by side in separate folders.
        // The removal that follows clears what an earlier process with the same id may have left.
        root = fs::temp_directory_path() / ("bwk-disk-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root);
        fs::create_directories(root / "res/sub");
        fs::create_directories(root / "out");
        Write("res/main.lua", "print(1)");
        Write("res/sub/a.lua", "a");
        Write("out/secret.lua", "secret");
    }
    void TearDown() override { fs::remove_all(root); }

    void Write(const std::string& relative, const std::string& text) const
    {
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    // The target is stored as given, and a relative one is read from the folder that holds the
    // link: "../out" stored in res/outside leads to root/out.
    void Link(const std::string& relative, const fs::path& target) const { fs::create_symlink(target, root / relative); }
    fs::path folder() const { return root / "res"; }

    fs::path root;
};
}

TEST_F(ResourceDiskTest, ResolveInsideFollowsLinksAndRefusesWhatLeavesTheFolder)
{
    Link("res/inner", "sub");
    Link("res/absolute-inner", root / "res/sub/a.lua");
    Link("res/up", "..");
    Link("res/outside", "../out");
    Link("res/secret.lua", "../out/secret.lua");
    Link("res/absolute", root / "out/secret.lua");
    Link("res/dangling.lua", "nothing.lua");
    Link("res/loop", "loop");
    struct Case
    {
        const char* relative;
        const char* real;  // below root; null: refused
    };
    // "up/res/main.lua" leaves through a link and comes back, so it ends inside and is accepted.
    // "../res/main.lua" ends at the same file but is refused.
    const Case cases[] = {
        {"main.lua", "res/main.lua"},
        {"sub/a.lua", "res/sub/a.lua"},
        {"inner/a.lua", "res/sub/a.lua"},
        {"absolute-inner", "res/sub/a.lua"},
        {"sub/../main.lua", "res/main.lua"},
        {"", "res"},
        {"sub", "res/sub"},
        {"up/res/main.lua", "res/main.lua"},
        {"missing.lua", nullptr},
        {"../out/secret.lua", nullptr},
        {"../res/main.lua", nullptr},
        {"/etc/hostname", nullptr},
        {"secret.lua", nullptr},
        {"absolute", nullptr},
        {"outside/secret.lua", nullptr},
        {"up/out/secret.lua", nullptr},
        {"up", nullptr},
        {"dangling.lua", nullptr},
        {"loop", nullptr},
        // ".." after a link climbs from where the link leads, not as written.
        {"outside/../out/secret.lua", nullptr},
        {"inner/../main.lua", "res/main.lua"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.relative);
        std::optional<fs::path> real = ResourceDisk::ResolveInside(folder(), c.relative);
        if (c.real)
        {
            ASSERT_TRUE(real);
            // The expected side is made canonical too, because the temporary folder may itself be
            // reached through a link.
            EXPECT_EQ(*real, fs::canonical(root / c.real));
        }
        else
            EXPECT_FALSE(real) << *real;
    }
}

TEST_F(ResourceDiskTest, AFolderThatIsALinkIsMeasuredByWhereItLeads)
{
    Link("linked", "res");
    EXPECT_EQ(ResourceDisk::ResolveInside(root / "linked", "sub/a.lua"), fs::canonical(root / "res/sub/a.lua"));
    EXPECT_FALSE(ResourceDisk::ResolveInside(root / "linked", "../out/secret.lua"));
    // A folder that does not exist gives an empty result here, not an exception.
    EXPECT_FALSE(ResourceDisk::ResolveInside(root / "missing", "main.lua"));
}

TEST_F(ResourceDiskTest, StaysInsideAsText)
{
    // A backslash does not separate folders here, so "a\\..\\..\\b" is one odd name, and "..a" is
    // a name that merely begins with dots.
    for (const char* inside : {"a.lua", "a/../b.lua", ".", "", "a\\..\\..\\b", "..a/b"})
        EXPECT_TRUE(ResourceDisk::StaysInsideAsText(inside)) << inside;
    // The depth may not drop below zero on the way: "a/../../b" goes 1, 0, -1 and is refused,
    // although it ends in a name.
    for (const char* outside : {"..", "../a", "a/../../b", "/etc/hostname", "./../a"})
        EXPECT_FALSE(ResourceDisk::StaysInsideAsText(outside)) << outside;
}
