/*
 * Loads small addons from a temporary folder through the real AddonMeta and checks which lists it
 * fills and which error it logs. A test lays out files with Write and a meta.xml with Meta, then
 * builds a fresh TestAddon on that folder and loads it, mostly through LoadError, which turns the
 * outcome into one string: empty for success, else the message. The files must be on disk before
 * the load. The cases of one test share the test's folder, so what an earlier case wrote stays
 * until it is overwritten or removed.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"

#include "content/AddonMeta.h"

namespace fs = std::filesystem;

namespace
{
// The smallest addon AddonMeta can load. Its fixed name, cars, is part of the log prefix that
// LoadError searches for, so the two must change together.
class TestAddon final : public AddonMeta
{
public:
    // In the initializer the outer `folder` is the member and the inner one the parameter, which
    // is moved from and must not be used afterwards.
    explicit TestAddon(fs::path folder) : folder(std::move(folder)) {}
    std::string GetName() const override { return "cars"; }
    fs::path GetPath() const override { return folder; }
    fs::path GetStreamPath() const override { return folder / "stream"; }

private:
    fs::path folder;
};

class AddonMetaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static std::atomic<int> count{0};
        // The process id keeps test programs that run side by side apart, the counter the tests
        // within one program.
        root = fs::temp_directory_path() / ("bwk-addonmeta-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
        // Makes the root, the addon's folder and its stream folder in one call. There is no
        // meta.xml yet, which the test of a missing one relies on.
        fs::create_directories(Folder() / "stream");
    }
    void TearDown() override
    {
        // With an error code remove_all does not throw, so a failed clean-up cannot fail a test.
        // Links are removed themselves, not what they point to.
        std::error_code error;
        fs::remove_all(root, error);
    }

    // One level below the root, so that a test can put files outside the addon and still have
    // TearDown remove them.
    fs::path Folder() const { return root / "cars"; }

    // The content defaults to a single letter because most tests only need the file to exist.
    void Write(const std::string& relative, const std::string& content = "x") const
    {
        const fs::path path = Folder() / relative;
        // Makes the folders on the way as well: "dir.dat/x" creates a folder called dir.dat, which
        // one of the cases below needs.
        fs::create_directories(path.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the content is
        // written out before a load reads it.
        std::ofstream(path, std::ios::binary) << content;
    }

    void Meta(const std::string& children) const { Write("meta.xml", "<meta>" + children + "</meta>"); }

    // Loads and returns the parse error logged, empty when the load succeeded.
    std::string LoadError(TestAddon& addon) const
    {
        // The capture has to begin before Load, or the message would be gone by the time the text
        // is read.
        LogCapture log;
        const bool loaded = addon.Load();
        const std::string text = log.Text();
        const std::string mark = "[AddonMeta] cars - Parse Error: ";
        const size_t at = text.find(mark);
        // A load that succeeds and still logs a parse error gives a text that equals none of the
        // expected messages, so the test notices the contradiction.
        if (loaded)
            return at == std::string::npos ? "" : "loaded, but logged: " + text;
        // A failure without the usual prefix returns the whole log, which then shows up in the
        // output of the failed expectation.
        if (at == std::string::npos)
            return text;
        // Takes what stands between the prefix and the end of its line. The prefix has 32
        // characters, so with `at` 0 and the line break at 50 it returns the 18 characters from 32
        // on. Without a line break the count is larger than the rest, and substr stops at the end.
        return text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
    }

    fs::path root;
};
}

TEST_F(AddonMetaTest, ReadsFilesStreamsAndSirensInTheirOwnOrder)
{
    Write("data/handling.dat");
    Write("data/carcols.dat");
    Write("audio/sounds.xml");
    Write("models/car.wft");
    Write("stream/car.WFT");
    Write("stream/nodes12.nod");
    Write("stream/NODES7.NOD");
    Meta(R"(<siren carmodel="police" lights="3"/><siren carmodel="POLICE"/><siren carmodel="fbi" lights="high"/>)"
         R"(<stream src="car.WFT"/><stream src="nodes*.nod"/><stream src="*.NOD"/>)"
         R"(<file src="data\handling.dat"/><file src="data/handling.dat" type="content"/>)"
         R"(<file src="data/carcols.dat" type="content"/><file src="audio/sounds.xml" type="audio"/>)"
         R"(<file src="models/*.wft" type="other"/><file src="data/*.meta"/><file src="*"/>)");
    TestAddon addon(Folder());
    ASSERT_EQ(LoadError(addon), "");
    // "*" also matched the folders and meta.xml itself.
    EXPECT_EQ(addon.files, (std::vector<std::string>{"data/handling.dat", "data/carcols.dat", "audio/sounds.xml",
                                                     "models/car.wft", "meta.xml"}));
    EXPECT_EQ(addon.contentFiles, (std::vector<std::string>{"data/handling.dat", "data/carcols.dat"}));
    EXPECT_EQ(addon.audioFiles, std::vector<std::string>{"audio/sounds.xml"});
    // Stops the test here if the count is wrong, since the lines below index the list.
    ASSERT_EQ(addon.streamFiles.size(), 3u);
    EXPECT_EQ(addon.streamFiles[0].name, "car.WFT");
    // Loading leaves the hash of a stream file empty.
    EXPECT_TRUE(addon.streamFiles[0].hash.empty());
    EXPECT_EQ(addon.streamFiles[1].name, "nodes12.nod");
    EXPECT_EQ(addon.streamFiles[2].name, "NODES7.NOD");
    // Model names differ by case, so police and POLICE are two sirens. The lights are 0 both when
    // the attribute is missing and when it is no number, as with "high".
    EXPECT_EQ(addon.sirens, (std::unordered_map<std::string, int16_t>{{"police", 3}, {"POLICE", 0}, {"fbi", 0}}));
    EXPECT_EQ(addon.fileKeys.at("data/handling.dat"), "data/handling.dat");
}

// Some cases differ from their neighbours in one detail. A folder called dir.dat does not count as
// a file, and the dot in lib.d/README belongs to the folder, so that file has no extension. Files
// whose names differ only in case need a file system that tells them apart.
TEST_F(AddonMetaTest, EachMistakeStopsTheLoadWithItsMessage)
{
    const struct
    {
        // Relative to the addon's folder, so stream files carry "stream/" here while the src of
        // their element does not.
        std::vector<std::string> files;
        std::string meta;
        // The exact message, without the log prefix. Empty stands for an error whose text is only
        // searched for "can't be read", as for the reversed range [z-a].
        std::string error;
    } cases[] = {
        {{}, "<file/>", "'src' attribute is missing for file element."},
        {{}, R"(<file src="../x.dat"/>)", "invalid file path '../x.dat' (must be relative and inside the addon)."},
        {{}, R"(<file src="/etc/passwd"/>)", "invalid file path '/etc/passwd' (must be relative and inside the addon)."},
        {{}, R"(<file src="a\..\..\x.dat"/>)", "invalid file path 'a\\..\\..\\x.dat' (must be relative and inside the addon)."},
        {{}, R"(<file src="gone.dat"/>)", "file 'gone.dat' doesn't exist."},
        {{"dir.dat/x"}, R"(<file src="dir.dat"/>)", "file 'dir.dat' doesn't exist."},
        {{"run.EXE"}, R"(<file src="run.EXE"/>)", "blocked file run.EXE."},
        {{"README"}, R"(<file src="README"/>)", "invalid file extension README."},
        {{"lib.d/README"}, R"(<file src="lib.d/README"/>)", "invalid file extension lib.d/README."},
        {{"caf\xc3\xa9.dat"}, "<file src=\"caf\xc3\xa9.dat\"/>",
         "Invalid path 'caf\xc3\xa9.dat' (only printable ASCII is allowed)."},
        {{"Data/A.dat", "data/a.dat"}, R"(<file src="Data/A.dat"/><file src="data/a.dat"/>)",
         "files 'Data/A.dat' and 'data/a.dat' only differ in case."},
        {{"a.xml"}, R"(<file src="a.xml" type="content"/>)", "invalid content data file a.xml."},
        {{"a.dat"}, R"(<file src="a.dat" type="audio"/>)", "invalid audio data file a.dat."},
        {{}, "<stream/>", "'src' attribute is missing for stream element."},
        {{"stream/models/car.wft"}, R"(<stream src="models/car.wft"/>)",
         "invalid stream file path 'models/car.wft' (no subfolders, must be inside the addon)."},
        {{}, R"(<stream src=".."/>)", "invalid stream file path '..' (no subfolders, must be inside the addon)."},
        {{}, R"(<stream src="gone.wft"/>)", "stream file 'gone.wft' doesn't exist."},
        {{"stream/my car.wft"}, R"(<stream src="my car.wft"/>)",
         "invalid stream file name my car.wft (allowed are letters, digits, '_', '-', '.' and '@')."},
        {{"stream/car"}, R"(<stream src="car"/>)", "invalid stream file extension car."},
        {{"stream/car.txt"}, R"(<stream src="car.txt"/>)", "invalid stream file car.txt."},
        {{"stream/nodes.nod"}, R"(<stream src="nodes.nod"/>)", "path node file nodes.nod must be named nodes<number>.nod."},
        {{"stream/paths1.nod"}, R"(<stream src="paths1.nod"/>)", "path node file paths1.nod must be named nodes<number>.nod."},
        {{"stream/nodes1x.nod"}, R"(<stream src="nodes1x.nod"/>)", "path node file nodes1x.nod must be named nodes<number>.nod."},
        {{"stream/Car.wft", "stream/car.wft"}, R"(<stream src="Car.wft"/><stream src="car.wft"/>)",
         "stream files 'Car.wft' and 'car.wft' only differ in case."},
        {{}, R"(<siren/>)", "'carmodel' attribute is missing for siren element."},
        {{}, R"(<siren carmodel=""/>)", "'carmodel' attribute is missing for siren element."},
        {{}, R"(<siren carmodel="police" lights="8"/>)", "siren of police has an invalid 'lights' value 8 (0-7, 0 = sound only)."},
        {{}, R"(<siren carmodel="police" lights="-1"/>)", "siren of police has an invalid 'lights' value -1 (0-7, 0 = sound only)."},
        {{}, R"(<siren carmodel="police"/><siren carmodel="police" lights="2"/>)", "siren of police is defined more than once."},
        // Streams are read before sirens, whatever the document order.
        {{}, R"(<siren carmodel="police" lights="9"/><stream src="gone.wft"/>)", "stream file 'gone.wft' doesn't exist."},
        {{}, "<file src=\"[z-a]*.dat\"/>", ""},
    };
    for (const auto& test : cases)
    {
        // Clears what the previous case wrote; a leftover stream/nodes.nod or Data/A.dat could
        // otherwise change the result of a later one.
        fs::remove_all(Folder());
        // The stream folder went with the rest and is needed even by cases that list no files.
        fs::create_directories(Folder() / "stream");
        for (const std::string& file : test.files)
            Write(file);
        Meta(test.meta);
        TestAddon addon(Folder());
        const std::string error = LoadError(addon);
        // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the printed
        // meta tells which one it was.
        if (test.error.empty())
            EXPECT_NE(error.find("can't be read"), std::string::npos) << test.meta << ": " << error;
        else
            EXPECT_EQ(error, test.error) << test.meta;
    }
}

// LoadError is not used here, because a missing or malformed meta.xml is logged without the parse
// error prefix it looks for.
TEST_F(AddonMetaTest, MissingOrBrokenMetaFileIsLoggedDirectly)
{
    {
        TestAddon addon(Folder());
        LogCapture log;
        EXPECT_FALSE(addon.Load());
        EXPECT_TRUE(log.Contains("[AddonMeta] Failed to find meta file of addon cars (path: " +
                                 (Folder() / "meta.xml").string() + ")."))
            << log.Text();
    }
    // The first two messages end at "(error: ", which leaves the wording of the cause open. The
    // third document is well-formed and fails only because its root is not meta.
    const std::pair<std::string, std::string> broken[] = {
        {"<meta>", "[AddonMeta] Failed to load meta file of addon cars (error: "},
        {"", "[AddonMeta] Failed to load meta file of addon cars (error: "},
        {"<other/>", "[AddonMeta] cars - Parse Error: 'meta' attribute is missing."},
    };
    for (const auto& [text, message] : broken)
    {
        Write("meta.xml", text);
        TestAddon addon(Folder());
        // A new capture for each text, so the message of an earlier one cannot satisfy this check.
        LogCapture log;
        EXPECT_FALSE(addon.Load());
        EXPECT_TRUE(log.Contains(message)) << text << ": " << log.Text();
    }
}

TEST_F(AddonMetaTest, LinksCountWhereTheyLead)
{
    Write("data/real.dat");
    Write("stream/real.wft");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "secret.dat") << "s";
    std::ofstream(root / "outside" / "secret.wft") << "s";
    // A link whose name differs from its target only in case; it can be created only where the
    // file system distinguishes the two.
    fs::create_symlink(Folder() / "data" / "real.dat", Folder() / "data" / "Real.dat");
    fs::create_symlink(Folder() / "data" / "real.dat", Folder() / "alias.dat");
    fs::create_symlink(root / "outside" / "secret.dat", Folder() / "leak.dat");
    fs::create_symlink(root / "outside" / "secret.wft", Folder() / "stream" / "leak.wft");
    fs::create_symlink(Folder() / "stream" / "real.wft", Folder() / "stream" / "Real.wft");
    // A file named outright is reported by the name in the meta, a file matched by a pattern by
    // the path its link leads to, hence '../outside/secret.dat'. Stream errors use the link's own
    // name in both forms.
    const std::pair<std::string, std::string> cases[] = {
        // The same file under two spellings adds nothing the second time.
        {R"(<file src="data/real.dat"/><file src="data/Real.dat" type="content"/>)", ""},
        {R"(<file src="leak.dat"/>)", "file 'leak.dat' is outside of the addon."},
        {R"(<file src="l*.dat"/>)", "file '../outside/secret.dat' matched by 'l*.dat' is outside of the addon or has an invalid name."},
        {R"(<stream src="leak.wft"/>)", "stream file 'leak.wft' is outside of the stream folder."},
        {R"(<stream src="l*.wft"/>)", "stream file 'leak.wft' is outside of the stream folder."},
        {R"(<stream src="real.wft"/><stream src="Real.wft"/>)", ""},
    };
    for (const auto& [meta, error] : cases)
    {
        // Only meta.xml changes between the cases; the files and links made above serve them all.
        Meta(meta);
        TestAddon addon(Folder());
        EXPECT_EQ(LoadError(addon), error) << meta;
    }

    // A pattern enters a link under its target's path.
    Meta(R"(<file src="a*.dat"/><file src="data/real.dat" type="content"/>)");
    TestAddon addon(Folder());
    ASSERT_EQ(LoadError(addon), "");
    // The pattern matched alias.dat, but the list holds data/real.dat, so the second element finds
    // the file already there and adds only its content type.
    EXPECT_EQ(addon.files, std::vector<std::string>{"data/real.dat"});
    EXPECT_EQ(addon.contentFiles, std::vector<std::string>{"data/real.dat"});

    Meta(R"(<file src="data/real.dat"/><file src="data/Real.dat" type="content"/>)");
    TestAddon spelled(Folder());
    ASSERT_EQ(LoadError(spelled), "");
    EXPECT_EQ(spelled.files, std::vector<std::string>{"data/real.dat"});
    // The content entry was written as data/Real.dat and is still stored under the spelling that
    // came first.
    EXPECT_EQ(spelled.contentFiles, std::vector<std::string>{"data/real.dat"});
}

// The test creates none of these paths, so the comparison has to work for names that may not
// exist.
TEST(AddonMetaInsideTest, ResolvesBothSidesBeforeComparing)
{
    const fs::path base = fs::temp_directory_path();
    EXPECT_TRUE(AddonMeta::IsInside(base / "a", base / "a" / "b"));
    // The ".." cancels "missing", which leaves a/c.
    EXPECT_TRUE(AddonMeta::IsInside(base / "a", base / "a" / "missing" / ".." / "c"));
    // A folder is not inside itself, also when it is spelled with a trailing dot as in the next
    // line.
    EXPECT_FALSE(AddonMeta::IsInside(base / "a", base / "a"));
    EXPECT_FALSE(AddonMeta::IsInside(base / "a", base / "a" / "."));
    EXPECT_FALSE(AddonMeta::IsInside(base / "a", base / "a" / ".." / "b"));
    // "ab" begins with the text "a" but is a sibling, so comparing the paths as plain strings
    // would give the wrong answer.
    EXPECT_FALSE(AddonMeta::IsInside(base / "a", base / "ab"));
}
