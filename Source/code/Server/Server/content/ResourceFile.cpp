#include "content/ResourceFile.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <spdlog/spdlog.h>

#include "content/Resource.h"

bool ResourceFile::Read(std::string& out) const
{
    const std::filesystem::path source = owner->GetPath() / path;
    // A folder opens as a stream; only reading it fails.
    std::error_code error;
    std::ifstream file;
    if (!std::filesystem::is_directory(source, error))
        file.open(source, std::ios::binary);
    if (file.is_open())
    {
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.bad())
        {
            out = std::move(text);
            return true;
        }
    }
    spdlog::error("[ResourceFile] Failed to open {} of resource {}.", path, owner->GetName());
    return false;
}
