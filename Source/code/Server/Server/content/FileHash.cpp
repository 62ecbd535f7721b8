// FileHash: hashing itself and the operations on the process-wide cache.
#include "content/FileHash.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <spdlog/spdlog.h>

#include "content/FileHashCache.h"
#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
constexpr size_t MaxExtensionLength = 16;

// The encoder owns the sink and deletes it, while the sink only refers to `text`. The false asks
// for lowercase digits, the only letters IsValidHash accepts; 32 digest bytes give its 64
// characters.
std::string ToHex(const CryptoPP::byte* digest, size_t length)
{
    std::string text;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(text), false);
    encoder.Put(digest, length);
    encoder.MessageEnd();
    return text;
}
}

namespace FileHash
{
// Feeds the file to SHA-256 chunk by chunk, so its size does not decide the memory used. Opening
// and reading both write their failure to `reason`, which the single log line at the end reports.
bool Compute(const fs::path& path, std::string& hash)
{
    std::string reason;
    const int fd = Utils::OpenRegularFile(path, &reason);
    bool ok = false;
    if (fd >= 0)
    {
        CryptoPP::SHA256 sha;
        ok = Utils::ReadChunks(
            fd, [&sha](const uint8_t* data, size_t size) { sha.Update(data, size); }, &reason);
        ::close(fd);
        // The digest is taken only after a complete read, so a partly read file never yields a
        // hash.
        if (ok)
        {
            CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
            sha.Final(digest);
            hash = ToHex(digest, sizeof(digest));
        }
    }
    if (!ok)
        spdlog::error("[FileHash] Failed to generate hash for {} (error: {}).", path.string(), reason);
    return ok;
}

bool Get(const fs::path& path, std::string& hash)
{
    return FileHashCache::Instance().Get(path, hash);
}

void Store(const fs::path& path, const std::string& hash)
{
    FileHashCache::Instance().Store(path, hash);
}

std::optional<Entry> Stat(const fs::path& path)
{
    return FileHashCache::Stat(path);
}

void Save()
{
    FileHashCache::Instance().Save();
}

void Load(EntryMap& entries)
{
    FileHashCache::Instance().Load(entries);
}

std::string MakeKey(const fs::path& path)
{
    return FileHashCache::Instance().MakeKey(path);
}

fs::path CachePath()
{
    return Utils::GetExecutableDir() / "cache" / "hashes.txt";
}

bool IsValidHash(const std::string& text)
{
    // Uppercase digits are refused, so one digest has just one accepted spelling.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only the text after the last dot counts: "Map.tar.GZ" gives "<hash>.gz". A name without a dot,
// one ending in a dot, or an extension such as "a-b" gives an empty string.
std::string HashedFileName(const std::string& hash, const fs::path& path)
{
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    if (!IsValidHash(hash) || dot == std::string::npos)
        return {};
    std::string extension = name.substr(dot + 1);
    // The unsigned char parameter matters: isalnum and tolower are undefined for negative char
    // values, which bytes above 127 can be.
    if (extension.empty() || extension.size() > MaxExtensionLength ||
        !std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c); }))
        return {};
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hash + "." + extension;
}
}
