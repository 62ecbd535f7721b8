/*
 * Checks the settings store from text to file and back: the static parsers first, then loading
 * with clamping and warnings, typed get and set, and finally saving. The tests that use a file
 * share one fixture, which gives them a scratch folder, a settings path in it and a log capture.
 * Most of them write XML through LoadText, then read the typed values back and look for the
 * expected warning in the log. The last test goes the other way and inspects the file the settings
 * wrote themselves.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "LogCapture.h"
#include "core/Settings.h"

namespace
{
// Captures what the settings log while a test runs.
class SettingsTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so every test gets its own folder setup and
    // its own log capture.
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder. Tests within one process reuse the name, which works because TearDown removes
        // the folder.
        dir = std::filesystem::temp_directory_path() / ("bwk-settings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        file = (dir / "settings.xml").string();
    }
    // Runs even when an ASSERT ends the test early, so the next test does not find a stale
    // settings.xml.
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }

    // Replaces settings.xml with the text and loads it, returning what Load returns. The second
    // argument of Load is false, so a default file is not asked for; CreatesDefaultFile passes
    // true for that.
    bool LoadText(Settings& settings, const std::string& text)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before Load opens it. A named stream would still hold the text in its buffer.
        std::ofstream(file, std::ios::binary) << text;
        return settings.Load(file, false);
    }
    // Messages add up over a test, so this tells that a text was logged at some point, not that
    // the latest call logged it.
    bool Logged(const std::string& text) const { return log.Contains(text); }

    LogCapture log;
    std::filesystem::path dir;
    std::string file;
};

// Reads in binary mode so that the comparison in CreatesDefaultFile is byte for byte. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wraps elements in the root that a saved file has too; LoadElementsInDocumentOrder shows that
// loading accepts another root name.
std::string Doc(const std::string& children)
{
    return "<settings>" + children + "</settings>";
}
}

TEST_F(SettingsTest, ParseIntRules)
{
    struct Case
    {
        const char* text;
        bool valid;
        int value;
    };
    // Digits are read up to the first other character, so "9999abc" gives 9999, but the text must
    // start with a digit or a minus: " 5" and "+5" fail. Both ends of the 32-bit range parse and
    // one step beyond fails. 4294967296 is 2^32, which would wrap to 0 if it were cut to 32 bits
    // instead of refused. "007" is decimal 7.
    const Case cases[] = {
        {"9999", true, 9999},        {"9999abc", true, 9999},   {"-1", true, -1},
        {"-2147483648", true, INT32_MIN}, {"2147483647", true, INT32_MAX}, {"2147483648", false, 0},
        {"-2147483649", false, 0},   {"4294967296", false, 0},  {"99999999999", false, 0},
        {"-", false, 0},             {" 5", false, 0},          {"+5", false, 0},
        {"", false, 0},              {"abc", false, 0},         {"007", true, 7},
    };
    for (const Case& c : cases)
    {
        int value = 0;
        EXPECT_EQ(Settings::ParseInt(c.text, value), c.valid) << c.text;
        // The output is compared for valid input only; what a failed parse leaves in it is not
        // pinned down here.
        if (c.valid)
        {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST_F(SettingsTest, ParseBoolAndFloat)
{
    // Case does not matter, but the whole text must match: " true" and "yes " are false because
    // spaces are not trimmed. Unknown words such as "on" are false as well, with no error to tell
    // them apart.
    for (const char* text : {"1", "true", "TRUE", "Yes", "yes"})
        EXPECT_TRUE(Settings::ParseBool(text)) << text;
    for (const char* text : {"0", "on", " true", "false", "", "yes "})
        EXPECT_FALSE(Settings::ParseBool(text)) << text;
    float value = 0;
    // Unlike ParseInt, this skips leading space; like it, it ignores what follows the number.
    // 1e999 is too large for a float and is refused rather than turned into infinity.
    EXPECT_TRUE(Settings::ParseFloat(" 1.5x", value));
    EXPECT_FLOAT_EQ(value, 1.5f);
    EXPECT_FALSE(Settings::ParseFloat("x", value));
    EXPECT_FALSE(Settings::ParseFloat("1e999", value));
}

TEST_F(SettingsTest, LoadClampsAndWarns)
{
    Settings settings;
    // Out-of-range numbers are still valid ints, so they are moved to the nearest bound instead of
    // dropped: 80 becomes 1024, 500 becomes 100, and the smallest int becomes log level 0.
    ASSERT_TRUE(LoadText(settings, Doc("<port>80</port><maxplayers>500</maxplayers><relayport>-1</relayport>"
                                       "<loglevel>-2147483648</loglevel>")));
    EXPECT_EQ(settings.Get<int>("port"), 1024);
    EXPECT_EQ(settings.Get<int>("maxplayers"), 100);
    EXPECT_EQ(settings.Get<int>("relayport"), 1024);
    EXPECT_EQ(settings.Get<int>("loglevel"), 0);
    EXPECT_TRUE(Logged("[Settings] Value for port (80) below min (1024). Clamped."));
    EXPECT_TRUE(Logged("[Settings] Value for maxplayers (500) above max (100). Clamped."));
}

TEST_F(SettingsTest, LoadInvalidValuesKeepDefaults)
{
    Settings settings;
    // Text that does not parse leaves the default, so port stays 9999 rather than being clamped to
    // 1024. The episode differs: "9999abc" parses as 9999 and is then clamped to 2.
    ASSERT_TRUE(LoadText(settings, Doc("<port> 80</port><relayport>+5</relayport><maxplayers>12345678901</maxplayers>"
                                       "<episode>9999abc</episode>")));
    EXPECT_EQ(settings.Get<int>("port"), 9999);
    EXPECT_EQ(settings.Get<int>("relayport"), 9998);
    EXPECT_EQ(settings.Get<int>("maxplayers"), 32);
    EXPECT_EQ(settings.Get<int>("episode"), 2);
    EXPECT_TRUE(Logged("[Settings] Invalid int value for port:  80"));
    EXPECT_TRUE(Logged("[Settings] Invalid int value for relayport: +5"));
    EXPECT_TRUE(Logged("[Settings] Invalid int value for maxplayers: 12345678901"));
}

TEST_F(SettingsTest, LoadElementsInDocumentOrder)
{
    Settings settings;
    // Repeated resource elements add to the list in file order, and the empty and blank ones are
    // skipped, leaving b, a. The empty hostname does not wipe the value set just before it, whose
    // spaces are kept. The chat value "on" reads as false, which differs from its default of true
    // and so shows that the element was applied.
    ASSERT_TRUE(LoadText(settings, "<config><resource>b</resource><unknown>1</unknown><resource></resource>"
                                   "<resource>  </resource><resource>a</resource><listed>Yes</listed>"
                                   "<hostname> spaced </hostname><hostname></hostname><secret>a&amp;b</secret>"
                                   "<!-- note --><chat>on</chat></config>"));
    EXPECT_EQ(settings.Get<std::list<std::string>>("resource"), (std::list<std::string>{"b", "a"}));
    EXPECT_TRUE(settings.Get<bool>("listed"));
    EXPECT_FALSE(settings.Get<bool>("chat"));
    EXPECT_EQ(settings.Get<std::string>("hostname"), " spaced ");
    EXPECT_EQ(settings.Get<std::string>("secret"), "a&b");
    EXPECT_TRUE(Logged("[Settings] Setting unknown doesn't exist."));
}

TEST_F(SettingsTest, LoadFailures)
{
    Settings settings;
    // Three ways to have no usable document: a tag closed by the wrong name, an empty file, and a
    // comment with no root element. Each makes Load return false, as does a path that does not
    // exist.
    EXPECT_FALSE(LoadText(settings, "<settings><port>1</settings>"));
    EXPECT_TRUE(Logged("[Settings] Failed to load file (" + file + ")."));
    EXPECT_FALSE(LoadText(settings, ""));
    EXPECT_FALSE(LoadText(settings, "<!-- only a comment -->"));
    EXPECT_FALSE(settings.Load((dir / "absent.xml").string(), false));
    EXPECT_TRUE(Logged("[Settings] File doesn't exist (" + (dir / "absent.xml").string() + ")."));
}

TEST_F(SettingsTest, GettersAndSetters)
{
    Settings settings;
    // A failed Get returns the type's empty value, 0 or "", and logs why, so callers cannot tell
    // it from a stored 0 by the result alone.
    EXPECT_EQ(settings.Get<int>("nope"), 0);
    EXPECT_TRUE(Logged("[Settings] Tried to get unknown setting 'nope'."));
    EXPECT_EQ(settings.Get<std::string>("port"), "");
    EXPECT_TRUE(Logged("[Settings] Type mismatch when getting 'port'."));
    // Names are case-sensitive: "Port" is not "port".
    EXPECT_EQ(settings.Get<int>("Port"), 0);

    EXPECT_FALSE(settings.Set<int>("hostname", 5, false));
    EXPECT_TRUE(Logged("[Settings] Type mismatch when setting 'hostname'."));
    EXPECT_FALSE(settings.Set<int>("nope", 5, false));
    EXPECT_TRUE(Logged("[Settings] Tried to set unknown setting 'nope'."));
    // Set clamps as Load does and still reports success: 0 is stored as 1.
    EXPECT_TRUE(settings.Set<int>("maxplayers", 0, false));
    EXPECT_EQ(settings.Get<int>("maxplayers"), 1);
    EXPECT_TRUE(settings.Set<std::string>("hostname", "New", false));
    EXPECT_EQ(settings.Get<std::string>("hostname"), "New");
}

TEST_F(SettingsTest, CreatesDefaultFile)
{
    Settings settings;
    // The file is absent at this point, so passing true makes Load write one with the defaults.
    ASSERT_TRUE(settings.Load(file, true));
    // One element per setting, in the order of their names, each holding its default.
    const std::map<std::string, std::string> defaults = {
        {"chat", "true"},         {"developer", "false"},  {"episode", "0"},
        {"gameevents", "false"},  {"hostaddress", "127.0.0.1"}, {"hostname", "Brindlewick Server"},
        {"joinsolosession", "false"}, {"listed", "true"},  {"listingkey", ""},
        {"loglevel", "2"},        {"maxplayers", "32"},    {"port", "9999"},
        {"relayport", "9998"},    {"secret", ""},          {"serversessions", "true"},
        {"statstoken", ""},
    };
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Name(), "settings");
    std::vector<std::string> names;
    std::map<std::string, std::string> written;
    for (const tinyxml2::XMLElement* child = root->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        names.push_back(child->Name());
        // GetText returns null for an element without text, such as an empty secret, and a null
        // must not reach std::string.
        written[child->Name()] = child->GetText() ? child->GetText() : "";
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The map folds elements of the same name into one entry, so equal sizes prove that no name
    // was written twice.
    EXPECT_EQ(names.size(), written.size());
    // The resource list is missing from both maps: it writes one element per item, and by default
    // it has none.
    EXPECT_EQ(written, defaults);
    // Loaded and saved again, the file stays the same to the byte.
    const std::string first = ReadFile(file);
    Settings loaded;
    ASSERT_TRUE(loaded.Load(file, false));
    ASSERT_TRUE(loaded.Save());
    EXPECT_EQ(ReadFile(file), first);
    EXPECT_TRUE(Logged("[Settings] Saved settings to " + file + "."));

    // A saved list writes one element per item, and loads back the same.
    Settings lists;
    // The second item holds angle brackets, so it survives only if Save escapes them again after
    // Load has decoded them.
    ASSERT_TRUE(LoadText(lists, Doc("<resource>x</resource><resource>y &lt;z&gt;</resource>")));
    ASSERT_TRUE(lists.Save());
    Settings again;
    ASSERT_TRUE(again.Load(file, false));
    EXPECT_EQ(again.Get<std::list<std::string>>("resource"), (std::list<std::string>{"x", "y <z>"}));
}
