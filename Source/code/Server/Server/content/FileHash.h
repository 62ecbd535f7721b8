// FileHash: SHA-256 of files offered for download, and the process-wide cache
// of those hashes keyed by path, size and modification time, kept on disk in
// "cache/hashes.txt" beside the executable so that a start need not read every
// large file again. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace FileHash
{
struct Entry
{
    uint64_t size = 0;
    int64_t mtime = 0;  // last write, nanoseconds relative to 2174-01-01 UTC
    std::string hash;
};

using EntryMap = std::unordered_map<std::string, Entry>;

// Reads the whole file; on failure logs and leaves `hash` unchanged.
bool Compute(const std::filesystem::path& path, std::string& hash);
// The cached hash while the file's size and time are those it was stored
// under, otherwise computed afresh and stored.
bool Get(const std::filesystem::path& path, std::string& hash);
void Store(const std::filesystem::path& path, const std::string& hash);
// The file's size and last-write time as the cache keys them (no hash);
// nothing when either cannot be read.
std::optional<Entry> Stat(const std::filesystem::path& path);
// Writes the entries stored since the last save; failures are silent.
void Save();
void Load(EntryMap& entries);

std::string MakeKey(const std::filesystem::path& path);
std::filesystem::path CachePath();

bool IsValidHash(const std::string& text);
// "<hash>.<extension>", or empty when the hash or the extension is unusable.
std::string HashedFileName(const std::string& hash, const std::filesystem::path& path);
}
