/*
 * Remembers file hashes in a map guarded by one mutex and mirrors it in a text file with one line
 * per entry. Get compares the file's current size and time with the stored ones and runs the
 * hasher on a mismatch; new results pass through StoreEntry, which also marks the key dirty. The
 * text file is read on first use, and Save merges the dirty entries into what is then on disk.
 * Private helpers that touch the map expect care with the lock: LoadOnce needs it held, StoreEntry
 * takes it itself.
 */
#include "content/FileHashCache.h"

#include <charconv>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
// The leading "#" makes ParseLine skip this line on loading.
constexpr const char* Header = "# Brindlewick hash cache v1: sha256 size time path";
constexpr size_t HashLength = 64;

bool IsFieldBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Splits off the next blank-separated word of `rest`.
std::string_view NextWord(std::string_view& rest)
{
    // Leading blanks are skipped and the blank after the word stays in `rest`: " 12 34" gives "12"
    // and leaves " 34". With no word left the result is empty, which ParseNumber refuses.
    size_t start = 0;
    while (start < rest.size() && IsFieldBlank(rest[start]))
        ++start;
    size_t end = start;
    while (end < rest.size() && !IsFieldBlank(rest[end]))
        ++end;
    const std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

template <typename Number>
bool ParseNumber(std::string_view word, Number& value)
{
    // from_chars stops at the first character that does not fit, so "12x" parses 12 but fails the
    // end test; a number too large for the type fails through `error`.
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return !word.empty() && error == std::errc() && end == word.data() + word.size();
}

bool ParseLine(std::string_view line, std::string& key, FileHash::Entry& entry)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty() || line.front() == '#')
        return false;
    const std::string_view hash = NextWord(line);
    if (hash.size() != HashLength || !ParseNumber(NextWord(line), entry.size) ||
        !ParseNumber(NextWord(line), entry.mtime))
        return false;
    // The path is the whole remainder rather than a next word, because it may contain blanks
    // itself.
    while (!line.empty() && IsFieldBlank(line.front()))
        line.remove_prefix(1);
    if (line.empty())
        return false;
    entry.hash = std::string(hash);
    key = std::string(line);
    return true;
}
}

// The base is normalized because MakeKey compares it element by element with a normalized path.
FileHashCache::FileHashCache(fs::path file, fs::path base, Hasher hashFunction)
    : cacheFile(std::move(file)), baseDir(base.lexically_normal()), hasher(std::move(hashFunction))
{
}

FileHashCache& FileHashCache::Instance()
{
    // Never destroyed: threads may still hash while the process exits.
    static FileHashCache* instance = new FileHashCache(FileHash::CachePath(), Utils::GetExecutableDir());
    return *instance;
}

std::optional<FileHash::Entry> FileHashCache::Stat(const fs::path& path)
{
    std::error_code error;
    FileHash::Entry entry;
    entry.size = fs::file_size(path, error);
    if (error)
        return std::nullopt;
    const auto time = fs::last_write_time(path, error);
    if (error)
        return std::nullopt;
    // libstdc++ already counts from its 2174 epoch.
    entry.mtime = static_cast<int64_t>(time.time_since_epoch().count());
    return entry;
}

bool FileHashCache::Get(const fs::path& path, std::string& hash)
{
    const std::optional<FileHash::Entry> before = Stat(path);
    const std::string key = MakeKey(path);
    if (before)
    {
        // The lock ends with this block, so a slow hash does not hold up other threads, and
        // StoreEntry can lock the non-recursive mutex later. Two threads may therefore hash the
        // same file at once; both store their result.
        std::lock_guard lock(mutex);
        LoadOnce();
        const auto found = entries.find(key);
        if (found != entries.end() && found->second.size == before->size && found->second.mtime == before->mtime)
        {
            hash = found->second.hash;
            return true;
        }
    }
    std::string computed;
    if (!hasher(path, computed))
        return false;
    // A file replaced while it was read must not be cached under the new
    // size and time with a hash of what was there before.
    const std::optional<FileHash::Entry> after = Stat(path);
    if (before && after && before->size == after->size && before->mtime == after->mtime)
    {
        FileHash::Entry entry = *after;
        entry.hash = computed;
        StoreEntry(key, std::move(entry));
    }
    // The caller gets the hash even when the file changed meanwhile and nothing was cached.
    hash = std::move(computed);
    return true;
}

void FileHashCache::Store(const fs::path& path, const std::string& hash)
{
    std::optional<FileHash::Entry> entry = Stat(path);
    if (!entry)
        return;
    entry->hash = hash;
    StoreEntry(MakeKey(path), std::move(*entry));
}

void FileHashCache::StoreEntry(const std::string& key, FileHash::Entry entry)
{
    std::lock_guard lock(mutex);
    LoadOnce();
    entries[key] = std::move(entry);
    dirty.insert(key);
}

void FileHashCache::LoadOnce()
{
    if (loaded)
        return;
    // Set before reading, so a missing or unreadable cache file counts as empty and is not tried
    // again here.
    loaded = true;
    Load(entries);
}

void FileHashCache::Load(FileHash::EntryMap& into) const
{
    std::ifstream file(cacheFile, std::ios::binary);
    std::string line;
    while (file && std::getline(file, line))
    {
        std::string key;
        FileHash::Entry entry;
        // Lines that do not parse are skipped one by one, and for a repeated key the last line
        // wins.
        if (ParseLine(line, key, entry))
            into[key] = std::move(entry);
    }
}

bool FileHashCache::KeyExists(const std::string& key) const
{
    const fs::path path(key);
    std::error_code error;
    // A failed test counts as absent, so Save then drops the entry.
    return fs::exists(path.is_absolute() ? path : baseDir / path, error);
}

void FileHashCache::Save()
{
    std::lock_guard lock(mutex);
    if (dirty.empty())
        return;
    FileHash::EntryMap merged;
    // Reading the file again keeps entries another process has saved since our load; only keys
    // stored by this instance override them.
    Load(merged);
    for (const std::string& key : dirty)
        if (const auto found = entries.find(key); found != entries.end())
            merged[key] = found->second;

    std::string text = std::string(Header) + "\n";
    // A line break in a key would split its line in two on the next load.
    for (const auto& [key, entry] : merged)
        if (key.find_first_of("\r\n") == std::string::npos && KeyExists(key))
            text += fmt::format("{} {} {} {}\n", entry.hash, entry.size, entry.mtime, key);

    // The random suffix keeps two saving processes from writing the same temporary file, and
    // staying beside the cache file lets the rename replace it in one step.
    const fs::path temporary = cacheFile.string() + fmt::format(".{}.tmp", std::random_device()());
    std::error_code error;
    fs::create_directories(cacheFile.parent_path(), error);
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file.is_open())
            return;
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a write error such as a full disk may show only now and
        // must be tested afterwards.
        file.close();
        if (file.fail())
        {
            fs::remove(temporary, error);
            return;
        }
    }
    fs::rename(temporary, cacheFile, error);
    if (error)
    {
        fs::remove(temporary, error);
        return;
    }
    // Reached only after a successful rename; each earlier return leaves the keys dirty, so the
    // next Save tries them again.
    dirty.clear();
}

std::string FileHashCache::MakeKey(const fs::path& path) const
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        absolute = path;
    absolute = absolute.lexically_normal();
    // With base "/srv/app", "/srv/app/res/a.pak" becomes "res/a.pak", which stays valid if the
    // folder moves. "/srv/b.pak" would become "../b.pak", so it keeps its absolute form.
    const fs::path relative = absolute.lexically_relative(baseDir);
    if (!relative.empty() && *relative.begin() != "..")
        return relative.generic_string();
    return absolute.generic_string();
}
