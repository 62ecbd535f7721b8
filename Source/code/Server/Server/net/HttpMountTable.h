// HttpMountTable: the folders served under URL prefixes. The main thread adds
// and removes mounts while request threads look files up, so the table has a
// lock of its own; the library's own mount list has none and stays unused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A file opened for serving; `fd` is -1 when nothing was found.
struct HttpMountedFile
{
    int fd = -1;
    uint64_t size = 0;
    std::string path;  // the real path, for the content type
};

class HttpMountTable
{
public:
    bool Add(const std::string& prefix, const std::filesystem::path& folder);
    bool Remove(const std::string& prefix);

    // The first mount, in the order added, whose folder holds the file at
    // the rest of `urlPath`; the file's real path lies inside that folder.
    HttpMountedFile Open(std::string_view urlPath) const;
    // Whether `urlPath` lies below some mount, without looking for the file.
    bool Covers(std::string_view urlPath) const;

private:
    std::vector<std::pair<std::string, std::filesystem::path>> CandidatesFor(std::string_view urlPath) const;

    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::filesystem::path>> mounts;
};
