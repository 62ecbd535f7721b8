// Addon: one client add-on loaded by the server: the folder "addons/<name>"
// with its meta file, the RPF2 archive built from its packed files in
// "cache/addons/<name>" (reused while the build manifest in
// "cache/addon_builds/<name>.txt" still matches the files), the hashes and
// sizes of its stream files, and its two HTTP mount points.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "content/AddonMeta.h"

class ContentPublisher;

class Addon final : public AddonMeta
{
public:
    // Creates the cache folder; nothing else is read before Load.
    explicit Addon(std::string name);

    std::string GetName() const override;
    std::filesystem::path GetPath() const override;
    std::filesystem::path GetStreamPath() const override;

    // Reads the meta file, builds or reuses the archive, hashes the stream files.
    bool Load();
    // Its archive's and its stream files' folders, each when it has files.
    void MountHttp(ContentPublisher* publisher) const;

    const std::string& GetArchiveHash() const { return archiveHash; }
    uint64_t GetArchiveSize() const { return archiveSize; }
    uint64_t GetDownloadSize() const;

private:
    // Every line but the archive's; empty when a packed file cannot be examined.
    std::string BuildManifest() const;
    bool IsArchiveUpToDate(const std::string& manifest);
    bool BuildArchive();
    void WriteManifest(const std::string& manifest) const;
    bool HashStreamFiles();
    std::filesystem::path ManifestPath() const;
    std::filesystem::path ArchivePath() const;

    std::string name;
    std::string rpfName;
    std::string archiveHash;
    uint64_t archiveSize = 0;
    std::filesystem::path dataDir;
    std::filesystem::path streamDir;
    std::filesystem::path cacheDir;
    bool loaded = false;
};
