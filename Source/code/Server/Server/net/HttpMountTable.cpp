#include "net/HttpMountTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
// Refuses what could climb out of the folder before the file system sees it:
// the real-path check after opening stays the one that decides.
bool IsPlainSubPath(std::string_view rest)
{
    if (rest.empty() || rest.front() == '/' || rest.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    while (start <= rest.size())
    {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos)
            end = rest.size();
        if (rest.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool IsBelowFolder(const fs::path& real, const fs::path& folder)
{
    auto [folderEnd, realEnd] = std::mismatch(folder.begin(), folder.end(), real.begin(), real.end());
    return folderEnd == folder.end() && realEnd != real.end();
}

}

bool HttpMountTable::Add(const std::string& prefix, const fs::path& folder)
{
    std::error_code error;
    if (prefix.empty() || prefix.front() != '/' || !fs::is_directory(folder, error))
        return false;
    std::optional<fs::path> real = Utils::RealPath(folder);
    if (!real)
        return false;
    std::lock_guard lock(mutex);
    mounts.emplace_back(prefix, std::move(*real));
    return true;
}

bool HttpMountTable::Remove(const std::string& prefix)
{
    std::lock_guard lock(mutex);
    auto it = std::find_if(mounts.begin(), mounts.end(), [&](const auto& mount) { return mount.first == prefix; });
    if (it == mounts.end())
        return false;
    mounts.erase(it);
    return true;
}

std::vector<std::pair<std::string, fs::path>> HttpMountTable::CandidatesFor(std::string_view urlPath) const
{
    std::vector<std::pair<std::string, fs::path>> candidates;
    std::lock_guard lock(mutex);
    for (const auto& [prefix, folder] : mounts)
    {
        std::string_view base = prefix;
        if (base.size() > 1 && base.back() == '/')
            base.remove_suffix(1);
        if (urlPath.size() <= base.size() + 1 || urlPath.substr(0, base.size()) != base ||
            (base != "/" && urlPath[base.size()] != '/'))
            continue;
        std::string_view rest = urlPath.substr(base == "/" ? 1 : base.size() + 1);
        if (IsPlainSubPath(rest))
            candidates.emplace_back(std::string(rest), folder);
    }
    return candidates;
}

bool HttpMountTable::Covers(std::string_view urlPath) const
{
    return !CandidatesFor(urlPath).empty();
}

HttpMountedFile HttpMountTable::Open(std::string_view urlPath) const
{
    // The files are opened outside the lock: a slow disk must not hold up a
    // resource that mounts or unmounts on the main thread.
    for (const auto& [rest, folder] : CandidatesFor(urlPath))
    {
        // Non-blocking, so that a named pipe in the folder cannot hang the thread.
        int fd = ::open((folder / rest).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat info{};
        fs::path real = Utils::RealPathOf(fd);
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !IsBelowFolder(real, folder))
        {
            ::close(fd);
            continue;
        }
        return HttpMountedFile{fd, static_cast<uint64_t>(info.st_size), real.string()};
    }
    return {};
}
