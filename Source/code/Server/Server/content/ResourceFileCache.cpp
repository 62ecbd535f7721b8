// ResourceFile: the part that prepares the cached copy clients download.
#include "content/ResourceFile.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/eax.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/FileHash.h"
#include "content/Resource.h"
#include "content/ResourceDisk.h"
#include "core/Server.h"
#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
// Clients derive the same key and nonce from the pass phrase they receive.
constexpr unsigned int KeyIterations = 15000;
constexpr size_t KeyLength = 16;
constexpr size_t NonceLength = 16;

bool LiesInFolder(const fs::path& path, const fs::path& folder)
{
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// The real file must lie in the real resource folder, and be a regular file:
// opening a FIFO or a device would stall the main thread.
int OpenSource(const fs::path& folder, const std::string& relative)
{
    const std::optional<fs::path> real = ResourceDisk::ResolveInside(folder, relative);
    return real ? Utils::OpenRegularFile(*real) : -1;
}

// The cache file of `relative`, or nothing when it would leave the folder.
std::optional<fs::path> CacheFilePath(const fs::path& cacheDir, const std::string& relative)
{
    const fs::path normal = fs::path(relative).lexically_normal();
    if (normal.empty() || normal.has_root_path() || *normal.begin() == ".." || normal.filename().empty() ||
        normal.filename() == "." || normal.filename() == "..")
        return std::nullopt;
    return cacheDir / normal;
}

// Made only once the folders exist: a link already in the cache folder must
// not carry the file outside it.
bool MakeCacheFolders(const fs::path& cacheDir, const fs::path& file)
{
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return false;
    const std::optional<fs::path> realFolder = Utils::RealPath(cacheDir);
    const std::optional<fs::path> realParent = Utils::RealPath(file.parent_path());
    return realFolder && realParent && (*realParent == *realFolder || LiesInFolder(*realParent, *realFolder));
}

// Reads the whole source into `sink`; false on a read error.
bool Pump(int fd, CryptoPP::BufferedTransformation& sink)
{
    if (!Utils::ReadChunks(fd, [&sink](const uint8_t* data, size_t size) { sink.Put(data, size); }))
        return false;
    sink.MessageEnd();
    return true;
}

std::string GetSecret()
{
    if (!ServerInstance || !ServerInstance->settings)
        return {};
    return ServerInstance->settings->Get<std::string>("secret");
}

bool IsEncryptable(ResourceFileType type)
{
    return type == ResourceFileType::ClientScript || type == ResourceFileType::SharedScript;
}

enum class CopyResult
{
    Done,
    ReadFailed,
    EncryptFailed,
};

// Streams the source into the open cache stream, through the cipher when a
// pass phrase is given, so that a large file never sits in memory whole.
CopyResult CopySource(int fd, std::ofstream& out, const std::string& secret, std::string& cipherError)
{
    try
    {
        if (secret.empty())
        {
            CryptoPP::FileSink sink(out);
            return Pump(fd, sink) ? CopyResult::Done : CopyResult::ReadFailed;
        }
        CryptoPP::byte derived[KeyLength + NonceLength];
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
        kdf.DeriveKey(derived, sizeof(derived), 0, reinterpret_cast<const CryptoPP::byte*>(secret.data()),
                      secret.size(), nullptr, 0, KeyIterations, 0.0);
        CryptoPP::EAX<CryptoPP::AES>::Encryption cipher;
        cipher.SetKeyWithIV(derived, KeyLength, derived + KeyLength, NonceLength);
        CryptoPP::AuthenticatedEncryptionFilter filter(cipher, new CryptoPP::FileSink(out));
        return Pump(fd, filter) ? CopyResult::Done : CopyResult::ReadFailed;
    }
    catch (const CryptoPP::Exception& exception)
    {
        cipherError = exception.what();
        return CopyResult::EncryptFailed;
    }
}
}

bool ResourceFile::UpdateCache()
{
    const std::string resource = owner->GetName();
    const int fd = OpenSource(owner->GetPath(), path);
    if (fd < 0)
    {
        spdlog::error("[ResourceFile] Failed to open {} of resource {}.", path, resource);
        spdlog::error("[ResourceFile] Failed to read {} of resource {} for cache update.", path, resource);
        return false;
    }

    const fs::path& cacheDir = owner->GetCacheDir();
    const std::optional<fs::path> target = CacheFilePath(cacheDir, path);
    if (!target || !MakeCacheFolders(cacheDir, *target))
    {
        ::close(fd);
        spdlog::error("[ResourceFile] Failed to open {} of resource {} in cache.", path, resource);
        return false;
    }

    // Written aside and renamed over the old copy: a client downloading during
    // a restart gets the old file or the new one, never a torn one.
    const fs::path temporary = target->string() + fmt::format(".{}.tmp", std::random_device()());
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
    {
        ::close(fd);
        spdlog::error("[ResourceFile] Failed to open {} of resource {} in cache.", path, resource);
        return false;
    }
    const std::string secret = IsEncryptable(type) ? GetSecret() : std::string();
    std::string cipherError;
    const CopyResult copied = CopySource(fd, out, secret, cipherError);
    ::close(fd);
    out.close();

    std::error_code error;
    const bool written = copied == CopyResult::Done && !out.fail();
    if (written)
        fs::rename(temporary, *target, error);
    if (!written || error)
    {
        fs::remove(temporary, error);
        if (copied == CopyResult::ReadFailed)
            spdlog::error("[ResourceFile] Failed to read {} of resource {} for cache update.", path, resource);
        else if (copied == CopyResult::EncryptFailed)
            spdlog::error("[ResourceFile] Failed to encrypt {} of resource {} (error: {}).", path, resource,
                          cipherError);
        else
            spdlog::error("[ResourceFile] Failed to open {} of resource {} in cache.", path, resource);
        return false;
    }

    std::string computed;
    if (!FileHash::Compute(*target, computed))
    {
        spdlog::error("[ResourceFile] Failed to generate hash for {} of resource {}.", path, resource);
        return false;
    }
    const uintmax_t cachedSize = fs::file_size(*target, error);
    if (error)
    {
        spdlog::error("[ResourceFile] Failed to generate hash for {} of resource {}.", path, resource);
        return false;
    }
    hash = std::move(computed);
    size = cachedSize;
    return true;
}
