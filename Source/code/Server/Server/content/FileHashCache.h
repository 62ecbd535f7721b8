// FileHashCache: the hash cache behind FileHash, over one cache file and one
// base folder for relative keys. FileHash uses the process-wide instance over
// "cache/hashes.txt" of the executable's folder; tests make their own.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "content/FileHash.h"

class FileHashCache
{
public:
    using Hasher = std::function<bool(const std::filesystem::path&, std::string&)>;

    FileHashCache(std::filesystem::path cacheFile, std::filesystem::path baseDir,
                  Hasher hasher = FileHash::Compute);

    static FileHashCache& Instance();

    bool Get(const std::filesystem::path& path, std::string& hash);
    void Store(const std::filesystem::path& path, const std::string& hash);
    void Save();
    void Load(FileHash::EntryMap& entries) const;
    std::string MakeKey(const std::filesystem::path& path) const;
    static std::optional<FileHash::Entry> Stat(const std::filesystem::path& path);

private:
    void StoreEntry(const std::string& key, FileHash::Entry entry);
    void LoadOnce();
    bool KeyExists(const std::string& key) const;

    const std::filesystem::path cacheFile;
    const std::filesystem::path baseDir;
    const Hasher hasher;

    std::mutex mutex;
    bool loaded = false;
    FileHash::EntryMap entries;
    std::unordered_set<std::string> dirty;
};
