// ResourceDisk: how a resource reaches the files of its folder: the one check
// that a named file really lies inside the folder. The files themselves are
// read by Utils::ReadRegularFile, which no odd entry (a FIFO, a device) holds up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ResourceDisk
{
// True when the text, taken as a path relative to a folder, neither is
// absolute nor climbs out of it. The copy in the cache folder and the download
// path are built from this text, so it must stay inside as written.
bool StaysInsideAsText(std::string_view relative);

// The real path of `relative` below `folder`, or nothing when it does not
// exist, cannot be resolved, or lies outside the folder's real path once every
// link and ".." on the way is followed. A link to another place inside the
// folder is fine; the folder itself may be a link.
std::optional<std::filesystem::path> ResolveInside(const std::filesystem::path& folder, std::string_view relative);
}
