/*
 * Loads resources from disk and checks the copies that Load leaves in the cache: which files get
 * one, what bytes, hash and size belong to it, and what happens when sources or cache folders are
 * unusual. The tests write the sources with the fixture, build a Resource directly instead of
 * going through the manager, call Load and then look at the cache folder. Where encryption is
 * wanted, the secret is set before the Resource is built. An encrypted copy is judged by
 * decrypting it again, not by comparing it with stored bytes.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <cryptopp/aes.h>
#include <cryptopp/eax.h>
#include <cryptopp/filters.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include "ResourceFixture.h"
#include "TestFiles.h"

#include "content/FileHash.h"
#include "content/Resource.h"

namespace fs = std::filesystem;

namespace
{

// What a client does with the pass phrase of the welcome packet.
bool Decrypt(const std::string& secret, const std::string& cached, std::string& plain)
{
    // One derivation gives both parts: the first 16 bytes are the AES key and the last 16 the
    // initialisation vector.
    CryptoPP::byte derived[32];
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
    // There is no salt, so one pass phrase gives the same key and vector for each file. The time
    // limit of 0.0 leaves the 15000 iterations as the sole measure of work.
    kdf.DeriveKey(derived, 32, 0, reinterpret_cast<const CryptoPP::byte*>(secret.data()), secret.size(), nullptr,
                  0, 15000, 0.0);
    CryptoPP::EAX<CryptoPP::AES>::Decryption cipher;
    cipher.SetKeyWithIV(derived, 16, derived + 16, 16);
    try
    {
        plain.clear();
        // The filter owns the sink and the source owns the filter, so nothing is deleted here.
        // Passing true pumps the whole input within the constructor, which is why a tag that does
        // not match throws inside this try block. After a failure `plain` may hold bytes put out
        // before the tag was checked, so it counts only when the result is true.
        CryptoPP::StringSource(cached, true,
                               new CryptoPP::AuthenticatedDecryptionFilter(cipher, new CryptoPP::StringSink(plain)));
        return true;
    }
    catch (const CryptoPP::Exception&)
    {
        return false;
    }
}

// Gives paths relative to the folder, with forward slashes, sorted because a directory is walked
// in no fixed order. Folders are left out, so an empty one does not show and has to be checked
// separately.
std::vector<std::string> CacheContents(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            names.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

class ResourceFileTest : public ResourceFixture
{
protected:
    // A resource with a client, a server and a shared script and a plain file.
    void MakeMixed(const std::string& shortName)
    {
        // The plain file stands last, and the encryption test relies on that when it takes the
        // back of the file list.
        MakeLua(shortName, "<script src=\"scripts/client/main.lua\" type=\"client\"/>"
                           "<script src=\"server.lua\" type=\"server\"/>"
                           "<script src=\"shared.lua\" type=\"shared\"/>"
                           "<script src=\"empty.lua\" type=\"client\"/>"
                           "<file src=\"data/plain.bin\"/>");
        Write(shortName, "scripts/client/main.lua", "print('client')\n");
        Write(shortName, "server.lua", "-- server only\n");
        Write(shortName, "shared.lua", std::string(100, 's'));
        Write(shortName, "empty.lua", "");
        // The length is given because the text begins with a zero byte: without it the string
        // would end there and be empty. The nine bytes are three unusual ones, a space and
        // "plain".
        Write(shortName, "data/plain.bin", std::string("\0\x01\xff plain", 9));
    }
    fs::path Cache(const std::string& shortName) const { return Scratch() / "cache" / shortName; }
    fs::path Source(const std::string& shortName, const std::string& relative) const
    {
        return Scratch() / "resources" / shortName / relative;
    }
    void SetSecret(const std::string& secret) { server->settings->Set<std::string>("secret", secret, false); }

    // path -> cached bytes, after checking each record against its file.
    std::map<std::string, std::string> LoadAndCheck(Resource& resource)
    {
        std::map<std::string, std::string> cached;
        EXPECT_TRUE(resource.Load()) << LogText();
        for (const auto& file : resource.fileList)
        {
            // A server script gets no hash and no entry in the result, so callers that walk the
            // map do not look for a copy of it.
            if (file->type == ResourceFileType::ServerScript)
            {
                EXPECT_TRUE(file->hash.empty());
                continue;
            }
            const fs::path copy = resource.GetCacheDir() / file->path;
            cached[file->path] = TestFiles::Read(copy);
            std::string hash;
            EXPECT_TRUE(FileHash::Compute(copy, hash));
            EXPECT_EQ(file->hash, hash) << file->path;
            EXPECT_EQ(file->size, fs::file_size(copy)) << file->path;
        }
        return cached;
    }
};
}

TEST_F(ResourceFileTest, WithoutSecretEveryCopyEqualsItsSource)
{
    MakeMixed("plain");
    Resource resource(Name("plain"));
    const auto cached = LoadAndCheck(resource);
    for (const auto& [path, bytes] : cached)
        EXPECT_EQ(bytes, TestFiles::Read(Source("plain", path))) << path;
    // The list is complete, so it also proves that server.lua was not copied.
    EXPECT_EQ(CacheContents(Cache("plain")),
              (std::vector<std::string>{"data/plain.bin", "empty.lua", "scripts/client/main.lua", "shared.lua"}));
}

TEST_F(ResourceFileTest, WithSecretScriptsAreEncryptedAndPlainFilesAreNot)
{
    MakeMixed("plain");
    MakeMixed("secret");
    Resource plain(Name("plain"));
    const auto plainCache = LoadAndCheck(plain);
    SetSecret("pass phrase");
    Resource secret(Name("secret"));
    const auto cached = LoadAndCheck(secret);

    // Encryption adds a tag of 16 bytes and no padding: the empty script becomes 0 + 16 = 16
    // bytes, and the shared one 100 + 16 = 116.
    EXPECT_EQ(cached.at("empty.lua").size(), 16u);
    EXPECT_EQ(cached.at("shared.lua").size(), 116u);
    EXPECT_EQ(cached.at("data/plain.bin"), plainCache.at("data/plain.bin"));
    EXPECT_EQ(secret.fileList.back()->hash, plain.fileList.back()->hash);
    for (const std::string path : {"scripts/client/main.lua", "shared.lua", "empty.lua"})
    {
        SCOPED_TRACE(path);
        std::string decrypted;
        ASSERT_TRUE(Decrypt("pass phrase", cached.at(path), decrypted));
        EXPECT_EQ(decrypted, TestFiles::Read(Source("secret", path)));
        std::string tampered = cached.at(path);
        // One flipped bit must be enough for a refusal. In the 116-byte copy it falls into the
        // text, at byte 58; in the 16-byte copy of the empty script it falls into the tag, at byte
        // 8.
        tampered[tampered.size() / 2] ^= 0x01;
        EXPECT_FALSE(Decrypt("pass phrase", tampered, decrypted));
        EXPECT_FALSE(Decrypt("another phrase", cached.at(path), decrypted));
    }
    // The pass phrase must not reach the log during the loads.
    EXPECT_EQ(LogText().find("pass phrase"), std::string::npos);
}

TEST_F(ResourceFileTest, EqualScriptsGiveEqualCopies)
{
    SetSecret("s");
    for (const std::string name : {"one", "two"})
    {
        MakeLua(name, "<script src=\"a.lua\" type=\"client\"/><script src=\"b.lua\" type=\"client\"/>");
        Write(name, "a.lua", "same text");
        Write(name, "b.lua", "same text");
    }
    Resource one(Name("one"));
    Resource two(Name("two"));
    ASSERT_TRUE(one.Load());
    ASSERT_TRUE(two.Load());
    // Neither the file's path nor the resource's name may enter the encryption, or these hashes
    // would differ within one resource and between the two.
    EXPECT_EQ(one.fileList[0]->hash, one.fileList[1]->hash);
    EXPECT_EQ(one.fileList[0]->hash, two.fileList[0]->hash);
    EXPECT_EQ(TestFiles::Read(Cache("one") / "a.lua"), TestFiles::Read(Cache("two") / "b.lua"));
}

TEST_F(ResourceFileTest, FilesNoLongerListedLeaveTheCache)
{
    MakeMixed("res");
    {
        Resource resource(Name("res"));
        ASSERT_TRUE(resource.Load());
    }
    // Left by an interrupted write, and an old copy of the server script.
    Write("res", "unused", "");
    // These two stand in for leftovers that no list names, so the next load has to find them by
    // looking through the folder itself.
    std::ofstream(Cache("res") / "shared.lua.123.tmp") << "torn";
    std::ofstream(Cache("res") / "server.lua") << "-- server only\n";
    // The client script turns into a server script and so loses its copy, while "./shared.lua"
    // must still be matched with the copy called shared.lua. The other entries are dropped from
    // the list.
    MakeLua("res", "<script src=\"scripts/client/main.lua\" type=\"server\"/>"
                   "<script src=\"./shared.lua\" type=\"shared\"/>");
    Resource resource(Name("res"));
    ASSERT_TRUE(resource.Load()) << LogText();
    EXPECT_EQ(CacheContents(Cache("res")), std::vector<std::string>{"shared.lua"});
    // Folders that become empty when their copies go are removed as well.
    EXPECT_FALSE(fs::exists(Cache("res") / "scripts"));
    EXPECT_FALSE(fs::exists(Cache("res") / "data"));
}

TEST_F(ResourceFileTest, ANestedResourceKeepsItsCopiesWhenTheOuterOneReloads)
{
    MakeLua("maps", "<file src=\"list.txt\"/>");
    Write("maps", "list.txt", "desert");
    MakeLua("maps/desert", "<script src=\"ui.lua\" type=\"client\"/>");
    Write("maps/desert", "ui.lua", "-- desert");
    // The inner resource is loaded first, so that its copy is already there when the outer load
    // clears its folder.
    Resource desert(Name("maps/desert"));
    ASSERT_TRUE(desert.Load());
    Resource maps(Name("maps"));
    ASSERT_TRUE(maps.Load());
    // The cache of "maps/desert" lies inside that of "maps". The file desert/ui.lua is not in the
    // list of "maps", yet the clean-up has to leave it alone.
    EXPECT_EQ(CacheContents(Cache("maps")), (std::vector<std::string>{"desert/ui.lua", "list.txt"}));
}

TEST_F(ResourceFileTest, ARewrittenCopyReplacesTheOldFileWhole)
{
    MakeLua("res", "<file src=\"f.txt\"/>");
    Write("res", "f.txt", "first version, rather long");
    {
        Resource resource(Name("res"));
        ASSERT_TRUE(resource.Load());
    }
    // A client still reading the old copy keeps the old bytes.
    std::ifstream reader(Cache("res") / "f.txt", std::ios::binary);
    Write("res", "f.txt", "second");
    Resource resource(Name("res"));
    ASSERT_TRUE(resource.Load());
    std::stringstream old;
    // The stream was opened before the reload but reads its first bytes here. Had the copy been
    // overwritten in place, the new text would show up; a replaced file leaves the open one
    // untouched.
    old << reader.rdbuf();
    EXPECT_EQ(old.str(), "first version, rather long");
    EXPECT_EQ(TestFiles::Read(Cache("res") / "f.txt"), "second");
    // The record follows the new content: "second" has six bytes.
    EXPECT_EQ(resource.fileList[0]->size, 6u);
}

TEST_F(ResourceFileTest, UnreadableSourcesAndUnwritableCachesFailTheLoad)
{
    const fs::path outside = Scratch() / "outside.txt";
    std::ofstream(outside) << "not part of the resource";

    MakeLua("fifo", "<script src=\"pipe.lua\" type=\"client\"/>");
    // Opening a pipe for plain reading waits until somebody writes to it, and nobody does here.
    // The load has to refuse it and return, or this test would hang.
    ASSERT_EQ(::mkfifo(Source("fifo", "pipe.lua").c_str(), 0600), 0);
    MakeLua("link", "<file src=\"link.txt\"/>");
    fs::create_symlink(outside, Source("link", "link.txt"));

    // In the expected lines "{}" marks the place of the resource's full name, which is known only
    // while the test runs.
    const struct
    {
        std::string name;
        std::string path;
        std::vector<std::string> lines;
    } cases[] = {
        {"fifo", "pipe.lua",
         {"[ResourceFile] Failed to open pipe.lua of resource {}.",
          "[ResourceFile] Failed to read pipe.lua of resource {} for cache update.",
          "[Resource] Failed updating cache of resource {}."}},
        // The meta file already refuses a link out of the folder.
        {"link", "link.txt", {"[ResourceMeta] {} - Parse Error: file 'link.txt' doesn't exist."}},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        Resource resource(Name(entry.name));
        EXPECT_FALSE(resource.Load());
        // Each line is taken by value because the name is put into it.
        for (std::string line : entry.lines)
        {
            line.replace(line.find("{}"), 2, Name(entry.name));
            EXPECT_TRUE(Logged("error " + line)) << LogText();
        }
        // A failed load must not leave a copy at the path, not even an empty one.
        EXPECT_FALSE(fs::exists(Cache(entry.name) / entry.path));
    }
}

TEST_F(ResourceFileTest, CachePathsStayInsideTheCacheFolder)
{
    const fs::path outside = Scratch() / "elsewhere";
    fs::create_directories(outside);
    MakeLua("res", "<file src=\"sub/f.txt\"/>");
    Write("res", "sub/f.txt", "x");

    // A folder of the cache replaced by a link out of it: the link is not
    // listed, so it goes before anything is written through it.
    fs::create_directories(Cache("res"));
    fs::create_directory_symlink(outside, Cache("res") / "sub");
    Resource linked(Name("res"));
    ASSERT_TRUE(linked.Load()) << LogText();
    // Had the load written through the link, f.txt would now lie here.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(TestFiles::Read(Cache("res") / "sub" / "f.txt"), "x");
}

TEST_F(ResourceFileTest, ACacheFolderThatCannotBeMadeFailsTheLoad)
{
    MakeLua("res", "<file src=\"f.txt\"/>");
    Write("res", "f.txt", "x");
    // The fixture makes the folder above but not the one of the resource, so a plain file can take
    // its name and block the creation of the folder.
    std::ofstream(Cache("res")) << "a file where the folder belongs";
    Resource resource(Name("res"));
    EXPECT_FALSE(resource.Load());
    EXPECT_TRUE(Logged("error [ResourceFile] Failed to open f.txt of resource " + Name("res") + " in cache."))
        << LogText();
    // The obstacle is reported and left as it was, not deleted to make room.
    EXPECT_EQ(TestFiles::Read(Cache("res")), "a file where the folder belongs");
}
