/*
 * Judges a path first as text, then by its real location, since text alone cannot reveal where a
 * link leads.
 */
#include "content/ResourceDisk.h"

#include <algorithm>
#include <system_error>

#include "core/Utils.h"

namespace fs = std::filesystem;

bool ResourceDisk::StaysInsideAsText(std::string_view relative)
{
    const fs::path path(relative);
    if (path.is_absolute())
        return false;
    const fs::path normal = path.lexically_normal();
    // Normalizing leaves ".." only at the front: "a/../b" becomes "b", but "a/../../b" becomes
    // "../b" and is refused.
    return normal.empty() || *normal.begin() != "..";
}

std::optional<fs::path> ResourceDisk::ResolveInside(const fs::path& folder, std::string_view relative)
{
    if (!StaysInsideAsText(relative))
        return std::nullopt;
    const std::optional<fs::path> realFolder = Utils::RealPath(folder);
    if (!realFolder)
        return std::nullopt;
    std::optional<fs::path> real = Utils::RealPath(folder / fs::path(relative));
    if (!real)
        return std::nullopt;
    // Compared by whole components, so "/res/maps2" does not pass as inside "/res/maps".
    auto [inFolder, inReal] = std::mismatch(realFolder->begin(), realFolder->end(), real->begin(), real->end());
    if (inFolder != realFolder->end())
        return std::nullopt;
    return real;
}
