#include "content/ResourceDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

namespace fs = std::filesystem;

namespace
{
void SetReason(std::string* reason, std::string text)
{
    if (reason)
        *reason = std::move(text);
}

std::string ErrnoText(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

bool ReadAll(int descriptor, std::string& out, std::string* reason)
{
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count > 0)
            out.append(buffer, static_cast<size_t>(count));
        else if (count == 0)
            return true;
        else if (errno != EINTR)
        {
            SetReason(reason, ErrnoText(errno));
            return false;
        }
    }
}
}

bool ResourceDisk::StaysInsideAsText(std::string_view relative)
{
    const fs::path path(relative);
    if (path.is_absolute())
        return false;
    const fs::path normal = path.lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

std::optional<fs::path> ResourceDisk::ResolveInside(const fs::path& folder, std::string_view relative)
{
    if (!StaysInsideAsText(relative))
        return std::nullopt;
    std::error_code error;
    const fs::path realFolder = fs::canonical(folder, error);
    if (error)
        return std::nullopt;
    fs::path real = fs::canonical(folder / fs::path(relative), error);
    if (error)
        return std::nullopt;
    auto [inFolder, inReal] = std::mismatch(realFolder.begin(), realFolder.end(), real.begin(), real.end());
    if (inFolder != realFolder.end())
        return std::nullopt;
    return real;
}

bool ResourceDisk::ReadRegularFile(const fs::path& path, std::string& out, std::string* reason)
{
    // Looked at before opening, since opening some devices already acts on
    // them; looked at again once open, in case the entry changed in between.
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
    {
        SetReason(reason, ErrnoText(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode))
    {
        SetReason(reason, "not a regular file");
        return false;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
    {
        SetReason(reason, ErrnoText(errno));
        return false;
    }
    std::string text;
    bool read = false;
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode))
        SetReason(reason, "not a regular file");
    else
    {
        // A file larger than memory (a sparse one needs no disk for it) must
        // fail the read, not the process.
        try
        {
            text.reserve(static_cast<size_t>(info.st_size));
            read = ReadAll(descriptor, text, reason);
        }
        catch (const std::exception&)
        {
            SetReason(reason, "too large to read");
        }
    }
    ::close(descriptor);
    if (read)
        out = std::move(text);
    return read;
}
