#include "content/ResourceFile.h"

#include <optional>

#include <spdlog/spdlog.h>

#include "content/Resource.h"
#include "content/ResourceDisk.h"
#include "core/Utils.h"

// The containment check is made again here, at the read itself: the folder
// may have changed since the meta file was read.
bool ResourceFile::Read(std::string& out) const
{
    const std::optional<std::filesystem::path> source = ResourceDisk::ResolveInside(owner->GetPath(), path);
    if (source && Utils::ReadRegularFile(*source, out))
        return true;
    spdlog::error("[ResourceFile] Failed to open {} of resource {}.", path, owner->GetName());
    return false;
}
