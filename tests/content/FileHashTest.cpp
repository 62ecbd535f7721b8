/*
 * Checks file hashing and the cache that spares repeated work, using real files below a temporary
 * folder. FileHash::Compute reads a file and gives its SHA-256; FileHashCache answers Get from a
 * stored entry while the file's size and time still match, and hashes again otherwise. Entries
 * reach the disk only through Save, so a restart is played by saving one cache and building
 * another on the same path. Tests that must tell a stored answer from a fresh one count the calls
 * of the hashing function they pass in.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestFiles.h"

#include "content/FileHash.h"
#include "content/FileHashCache.h"

namespace fs = std::filesystem;

namespace
{
// The digests of a file holding the three bytes abc and of an empty file, which the tests below
// use as known contents.
const std::string AbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string EmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";


// The base folder lies one level below the root, so that files outside the base can be made and
// are still removed with the root.
class FileHashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static std::atomic<int> count{0};
        root = fs::temp_directory_path() / ("bwk-hash-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
        fs::create_directories(root / "server");
    }
    void TearDown() override
    {
        std::error_code error;
        fs::remove_all(root, error);
    }

    fs::path Base() const { return root / "server"; }
    // SetUp does not create the cache folder: Save has to make it, and some tests check whether it
    // exists.
    fs::path CacheFile() const { return Base() / "cache" / "hashes.txt"; }

    // A cache as a fresh process would have it, counting what it hashes.
    FileHashCache MakeCache(int& hashed) const
    {
        // The function keeps a reference to the caller's counter, so the counter has to outlive
        // the cache.
        return FileHashCache(CacheFile(), Base(), [&hashed](const fs::path& path, std::string& hash) {
            ++hashed;
            return FileHash::Compute(path, hash);
        });
    }

    fs::path root;
};
}

TEST_F(FileHashTest, ComputesLowerCaseSha256)
{
    TestFiles::Write(root / "abc", "abc");
    TestFiles::Write(root / "empty", "");
    std::string hash;
    ASSERT_TRUE(FileHash::Compute(root / "abc", hash));
    EXPECT_EQ(hash, AbcHash);
    ASSERT_TRUE(FileHash::Compute(root / "empty", hash));
    EXPECT_EQ(hash, EmptyHash);
}

// Covers a path that does not exist, a folder and a named pipe. Each must return false, keep the
// old output and log its own path.
TEST_F(FileHashTest, UnreadableFilesFailWithoutTouchingTheOutput)
{
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_directories(root / "folder");
    for (const fs::path& path : {root / "missing", root / "folder", root / "fifo"})
    {
        SCOPED_TRACE(path.string());
        // A new capture for each path, so each has to log its own message.
        LogCapture log;
        std::string hash = "kept";
        // A FIFO without a writer would block an ordinary open for good.
        EXPECT_FALSE(FileHash::Compute(path, hash));
        EXPECT_EQ(hash, "kept");
        EXPECT_TRUE(log.Contains("[FileHash] Failed to generate hash for " + path.string() + " (error: "));
    }
}

TEST_F(FileHashTest, KeysAreRelativeBelowTheBaseAndAbsoluteElsewhere)
{
    // MakeKey only works on the path, so none of these files has to exist.
    FileHashCache cache(CacheFile(), Base());
    const struct
    {
        // Dots, "x/.." and repeated slashes are folded away before the path is compared with the
        // base. A path that leaves the base through ".." gets an absolute key, also without the
        // dots.
        fs::path path;
        std::string key;
    } cases[] = {
        {Base() / "addons" / "cars" / "stream" / "car.wft", "addons/cars/stream/car.wft"},
        {Base() / "addons" / "." / "x" / ".." / "car.wft", "addons/car.wft"},
        {Base().string() + "//addons///a b.txt", "addons/a b.txt"},
        {root / "elsewhere" / "file", (root / "elsewhere" / "file").generic_string()},
        {Base() / ".." / "outside", (root / "outside").generic_string()},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(cache.MakeKey(entry.path), entry.key) << entry.path;

    // A relative path is taken from the working directory.
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is put back below. The check in
    // between is an EXPECT, which lets that line run even after a failure.
    fs::current_path(Base());
    EXPECT_EQ(cache.MakeKey("addons/file"), "addons/file");
    fs::current_path(previous);
}

TEST_F(FileHashTest, LoadSkipsWhatIsNotAnEntry)
{
    const std::string h1(64, 'a');
    const std::string h2(64, 'b');
    // Four keys survive. Comments, empty lines, a hash of 63 characters, sizes that are negative
    // or no number, a fractional time and a missing path are skipped without ending the load. The
    // last line has no line break and still counts.
    TestFiles::Write(CacheFile(), "# Brindlewick hash cache v9: anything\r\n"
                           "\r\n"
                           "\n"
                           "# comment " + h1 + " 1 2 x\n" +
                           h1 + " 10 -20 windows/line.txt\r\n" +
                           h1 + " 11 -21   path with  blanks \n" +
                           std::string(63, 'c') + " 1 2 short/hash\n" +
                           h1 + " ten 2 bad/size\n" +
                           h1 + " -1 2 negative/size\n" +
                           h1 + " 1 2.5 bad/time\n" +
                           h1 + " 1 2 \n" +
                           h1 + " 1 2 same/key\n" +
                           h2 + " 3 4 same/key\n" +
                           h2 + " 5 6 /absolute/key");
    FileHash::EntryMap entries;
    FileHashCache(CacheFile(), Base()).Load(entries);

    // Has to come before the lookups, since operator[] adds an empty entry for a key that is
    // missing.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries["windows/line.txt"].size, 10u);
    EXPECT_EQ(entries["windows/line.txt"].mtime, -20);
    // The blanks in front of the path are dropped, those inside and at its end belong to the name.
    EXPECT_EQ(entries["path with  blanks "].hash, h1);
    // Of two lines with the same key the later one wins, with its hash and its size.
    EXPECT_EQ(entries["same/key"].hash, h2);
    EXPECT_EQ(entries["same/key"].size, 3u);
    EXPECT_EQ(entries["/absolute/key"].mtime, 6);
}

TEST_F(FileHashTest, CacheIsReusedAcrossStartsAndRefreshedWhenAFileChanges)
{
    const fs::path file = Base() / "addons" / "big.bin";
    TestFiles::Write(file, "abc");

    int firstHashed = 0;
    {
        // The block ends this cache before the next one is built, so the second can know the file
        // only from what was saved.
        FileHashCache first = MakeCache(firstHashed);
        std::string hash;
        ASSERT_TRUE(first.Get(file, hash));
        EXPECT_EQ(hash, AbcHash);
        ASSERT_TRUE(first.Get(file, hash));
        // Two calls of Get and one hash: the second answer came from memory.
        EXPECT_EQ(firstHashed, 1);
        first.Save();
    }
    const std::string saved = TestFiles::Read(CacheFile());
    // rfind from position 0 can match only at the start, so this checks that the saved text begins
    // with the header.
    EXPECT_EQ(saved.rfind("# Brindlewick hash cache v1: sha256 size time path\n", 0), 0u) << saved;
    EXPECT_NE(saved.find(AbcHash + " 3 "), std::string::npos) << saved;
    EXPECT_NE(saved.find(" addons/big.bin\n"), std::string::npos) << saved;

    // Same size and time, other bytes: only an answer from the saved cache
    // can still give the hash of "abc".
    const auto time = fs::last_write_time(file);
    TestFiles::Write(file, "xyz");
    // Writing changed the time; setting it back makes the size, three bytes, and the time equal to
    // the stored entry again.
    fs::last_write_time(file, time);
    int secondHashed = 0;
    FileHashCache second = MakeCache(secondHashed);
    std::string hash;
    ASSERT_TRUE(second.Get(file, hash));
    EXPECT_EQ(hash, AbcHash);
    EXPECT_EQ(secondHashed, 0);

    // Touched: the time differs, so the file is hashed again and replaced.
    fs::last_write_time(file, time + std::chrono::seconds(5));
    ASSERT_TRUE(second.Get(file, hash));
    EXPECT_NE(hash, AbcHash);
    EXPECT_EQ(secondHashed, 1);
    // The new entry has to replace the old one under the same key; the old hash must be gone from
    // the saved text.
    second.Save();
    EXPECT_EQ(TestFiles::Read(CacheFile()).find(AbcHash), std::string::npos);
}

TEST_F(FileHashTest, AFileReplacedWhileHashedIsNotCached)
{
    const fs::path file = Base() / "addons" / "moving.bin";
    TestFiles::Write(file, "abc");
    int hashed = 0;
    // Rewrites the file after the first hash is computed and before the cache gets it back, as if
    // another program had written in between. The new text has 20 bytes instead of 3, so the
    // change shows in the size even if the time stays the same.
    FileHashCache cache(CacheFile(), Base(), [&](const fs::path& path, std::string& hash) {
        const bool ok = FileHash::Compute(path, hash);
        if (++hashed == 1)
            TestFiles::Write(path, "a longer replacement");
        return ok;
    });
    std::string hash;
    ASSERT_TRUE(cache.Get(file, hash));
    // The caller still gets the hash of the bytes that were read; the result is just not stored.
    EXPECT_EQ(hash, AbcHash);

    ASSERT_TRUE(cache.Get(file, hash));
    // The second call had to hash again, which shows that the first result was not kept for the
    // changed file.
    EXPECT_EQ(hashed, 2);
    std::string expected;
    ASSERT_TRUE(FileHash::Compute(file, expected));
    EXPECT_EQ(hash, expected);
}

TEST_F(FileHashTest, SaveDropsVanishedFilesAndKeepsOtherProcessesEntries)
{
    const fs::path kept = Base() / "kept.bin";
    const fs::path gone = Base() / "gone.bin";
    const fs::path outside = root / "outside.bin";
    TestFiles::Write(kept, "abc");
    TestFiles::Write(gone, "abc");
    // Left empty so that its line can be recognised by the hash of nothing and the size 0.
    TestFiles::Write(outside, "");
    int hashed = 0;
    FileHashCache cache = MakeCache(hashed);
    std::string hash;
    for (const fs::path& path : {kept, gone, outside})
        ASSERT_TRUE(cache.Get(path, hash));
    // Written by another process in the same folder since this one loaded.
    const std::string foreign = std::string(64, 'f') + " 3 7 kept-too.bin\n";
    // The file has to exist, because Save drops entries whose file is gone.
    TestFiles::Write(Base() / "kept-too.bin", "abc");
    TestFiles::Write(CacheFile(), foreign);
    // Removed after Get has stored its entry and before Save, which has to notice it.
    fs::remove(gone);
    cache.Save();

    const std::string text = TestFiles::Read(CacheFile());
    EXPECT_NE(text.find(" kept.bin\n"), std::string::npos) << text;
    EXPECT_NE(text.find(foreign), std::string::npos) << text;
    EXPECT_NE(text.find(EmptyHash + " 0 "), std::string::npos) << text;
    EXPECT_NE(text.find(" " + outside.generic_string() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("gone.bin"), std::string::npos) << text;
    // Nothing but the cache itself may remain in the folder, such as a temporary file used while
    // saving.
    for (const auto& entry : fs::directory_iterator(Base() / "cache"))
        EXPECT_EQ(entry.path().filename(), "hashes.txt");
}

TEST_F(FileHashTest, AnUnwritableCacheFolderIsSilentAndRetriedAtTheNextSave)
{
    // A file where the folder should be stops root as well as anyone else.
    TestFiles::Write(Base() / "cache", "in the way");
    TestFiles::Write(Base() / "file", "abc");
    FileHashCache cache(CacheFile(), Base());
    std::string hash;
    ASSERT_TRUE(cache.Get(Base() / "file", hash));
    LogCapture log;
    // The folder cannot be made while a file has its name. Save logs nothing, leaves that file
    // alone and keeps its entries.
    cache.Save();
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(TestFiles::Read(Base() / "cache"), "in the way");

    fs::remove(Base() / "cache");
    // No Get in between: the hash that reaches the disk now was held in memory since the failed
    // save.
    cache.Save();
    EXPECT_NE(TestFiles::Read(CacheFile()).find(AbcHash), std::string::npos);
}

// With nothing to store, Save does not even create the cache folder.
TEST_F(FileHashTest, SaveWithoutStoredEntriesWritesNothing)
{
    FileHashCache cache(CacheFile(), Base());
    cache.Save();
    EXPECT_FALSE(fs::exists(Base() / "cache"));
}

TEST(FileHashNames, ValidHashesAndHashedFileNames)
{
    const std::string hash(64, 'a');
    EXPECT_TRUE(FileHash::IsValidHash(AbcHash));
    // One character short, one too many, upper case, a letter beyond f, and empty: a valid hash is
    // exactly 64 lower-case hex digits.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                   std::string(63, 'a') + "g", std::string()})
        EXPECT_FALSE(FileHash::IsValidHash(bad)) << bad;

    const struct
    {
        std::string hash;
        std::string path;
        // Empty when no name can be formed. Otherwise it is the hash with the last extension in
        // lower case, so car.WFT gives .wft and archive.tar.gz only .gz. An extension of 16
        // characters is accepted and one of 17 is not; a hyphen in it, or a dot that belongs to a
        // folder, gives no name either.
        std::string name;
    } cases[] = {
        {hash, "stream/car.WFT", hash + ".wft"},
        {hash, "archive.tar.gz", hash + ".gz"},
        {hash, "a.1234567890123456", hash + ".1234567890123456"},
        {hash, "a.12345678901234567", ""},
        {hash, "no-extension", ""},
        {hash, "trailing.", ""},
        {hash, "odd.t-t", ""},
        {hash, "folder.d/file", ""},
        {"not a hash", "car.wft", ""},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(FileHash::HashedFileName(entry.hash, entry.path), entry.name) << entry.path;
}
