// FileHash: hashing itself and the operations on the process-wide cache.
#include "content/FileHash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <spdlog/spdlog.h>

#include "content/FileHashCache.h"
#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
constexpr size_t ChunkSize = 1 << 16;
constexpr size_t MaxExtensionLength = 16;

std::string ToHex(const CryptoPP::byte* digest, size_t length)
{
    std::string text;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(text), false);
    encoder.Put(digest, length);
    encoder.MessageEnd();
    return text;
}

// Opened without blocking and refused unless regular: a FIFO or a device
// named as a file would otherwise hang the caller or never end.
bool HashOpenFile(int fd, std::string& hash, std::string& reason)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
    {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        reason = "not a regular file";
        return false;
    }
    CryptoPP::SHA256 sha;
    std::vector<CryptoPP::byte> buffer(ChunkSize);
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count == 0)
            break;
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            reason = std::strerror(errno);
            return false;
        }
        sha.Update(buffer.data(), static_cast<size_t>(count));
    }
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    sha.Final(digest);
    hash = ToHex(digest, sizeof(digest));
    return true;
}
}

namespace FileHash
{
bool Compute(const fs::path& path, std::string& hash)
{
    std::string reason;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool ok = false;
    if (fd < 0)
        reason = std::strerror(errno);
    else
    {
        std::string result;
        ok = HashOpenFile(fd, result, reason);
        ::close(fd);
        if (ok)
            hash = std::move(result);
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
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string HashedFileName(const std::string& hash, const fs::path& path)
{
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    if (!IsValidHash(hash) || dot == std::string::npos)
        return {};
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > MaxExtensionLength ||
        !std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c); }))
        return {};
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hash + "." + extension;
}
}
