// ResourceFile: one script or plain file named by a resource's meta file.
#pragma once

#include <cstdint>
#include <string>

class Resource;

enum class ResourceFileType : int32_t
{
    ClientScript = 0,
    ServerScript = 1,
    SharedScript = 2,
    File = 3,
};

struct ResourceFile
{
    Resource* owner = nullptr;  // not owned
    // Relative to the resource folder: as written for a literal source, with
    // "/" separators for one found by a wildcard.
    std::string path;
    std::string hash;  // SHA-256 of the cached copy; empty until cached
    ResourceFileType type = ResourceFileType::File;
    uint64_t size = 0;  // of the cached copy; server scripts are never cached

    // The whole source file from the resource folder, bytes unchanged.
    bool Read(std::string& out) const;
    // Writes the copy clients download below the owner's cache folder (client
    // and shared scripts encrypted when the setting "secret" is set) and sets
    // `hash` and `size` from it.
    bool UpdateCache();
};
