/*
 * Turns a parsed add-on into something clients can download. Load first lets the base class fill
 * the file lists from the meta file, then compares a text manifest of sizes and times with the one
 * stored by an earlier run, and packs the archive again only if they differ. The stream files are
 * not packed but hashed and measured in place. Both paths to an archive, reuse and build, must
 * leave archiveHash and archiveSize set, because the getters and the download size read them
 * afterwards. MountHttp depends on the same lists, so it is useful only after a successful Load.
 */
#include "content/Addon.h"

#include <exception>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/ContentPublisher.h"
#include "content/FileHash.h"
#include "content/RpfWriter.h"
#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
// Part of the manifest's first line: raising it makes every stored manifest differ, so archives
// packed by the earlier format are rebuilt.
constexpr int RpfFormatVersion = 2;

// "<size> <time>" as the hash cache records them; empty when unreadable.
std::string SizeAndTime(const fs::path& path)
{
    const std::optional<FileHash::Entry> entry = FileHash::Stat(path);
    return entry ? fmt::format("{} {}", entry->size, entry->mtime) : std::string();
}

void MountOrWarn(ContentPublisher* publisher, const std::string& prefix, const fs::path& folder,
                 const std::string& addon)
{
    // A null publisher takes the same path as a refused mount: a warning, after which the add-on
    // stays loaded.
    if (!publisher || publisher->MountFolder(prefix, folder) != FolderMount::Mounted)
        spdlog::warn("[Addon] Failed to mount {} for addon {}.", prefix, addon);
}
}

// The class declares name first, so it is initialised first. The later initialisers read name and
// not addonName, which has been moved from by then.
Addon::Addon(std::string addonName)
    : name(std::move(addonName)),
      rpfName(fmt::format("{}.rpf", Utils::GetFileName(name))),
      dataDir(Utils::GetExecutableDir() / fmt::format("addons/{}", name)),
      streamDir(Utils::GetExecutableDir() / fmt::format("addons/{}/stream", name)),
      cacheDir(Utils::GetExecutableDir() / fmt::format("cache/addons/{}", name))
{
    // A folder that cannot be made shows when the archive is written.
    std::error_code error;
    fs::create_directories(cacheDir, error);
}

std::string Addon::GetName() const
{
    return name;
}

fs::path Addon::GetPath() const
{
    return dataDir;
}

fs::path Addon::GetStreamPath() const
{
    return streamDir;
}

// The flag is set only after the last step. Later calls return before the meta file is parsed
// again; a second parse would find the siren models already in the map and reject them as
// duplicates.
bool Addon::Load()
{
    if (loaded)
        return true;
    if (!AddonMeta::Load())
        return false;
    if (!files.empty())
    {
        // Taken before packing. If a source file changes while the archive is being built, the
        // manifest still holds its old size or time, and the next start rebuilds.
        const std::string manifest = BuildManifest();
        if (!IsArchiveUpToDate(manifest))
        {
            if (!BuildArchive())
                return false;
            WriteManifest(manifest);
        }
    }
    if (!HashStreamFiles())
        return false;
    loaded = true;
    return true;
}

bool Addon::HashStreamFiles()
{
    // Works on the entries in place, filling the hash and size that the meta parser left empty.
    // One unreadable file fails the whole load.
    for (StreamFile& file : streamFiles)
    {
        const fs::path path = streamDir / file.name;
        if (!FileHash::Get(path, file.hash))
        {
            spdlog::error("[Addon] Failed to generate hash for stream file {}.", file.name);
            return false;
        }
        std::error_code error;
        file.size = fs::file_size(path, error);
        if (error)
        {
            spdlog::error("[Addon] Failed to calculate size of stream file {} (error code: {}).", file.name,
                          error.value());
            return false;
        }
    }
    return true;
}

// With one file a.dat of 120 bytes and time 5 the result is "rpf format 2", then "a.dat 120 5",
// each ending in a newline. Lines follow the order of the files list, so adding, removing or
// reordering entries in the meta file also causes a rebuild.
std::string Addon::BuildManifest() const
{
    std::string manifest = fmt::format("rpf format {}\n", RpfFormatVersion);
    for (const std::string& file : files)
    {
        const std::string line = SizeAndTime(dataDir / file);
        if (line.empty())
            return {};
        manifest += fmt::format("{} {}\n", file, line);
    }
    return manifest;
}

// More than a test: on success it also fills archiveHash and archiveSize, which BuildArchive would
// otherwise set. Any doubt, such as an empty manifest or a missing archive, answers false and
// leads to a rebuild.
bool Addon::IsArchiveUpToDate(const std::string& manifest)
{
    const std::string archiveLine = SizeAndTime(ArchivePath());
    if (manifest.empty() || archiveLine.empty())
        return false;
    std::string stored;
    if (!Utils::ReadRegularFile(ManifestPath(), stored))
        stored.clear();
    // The last line holds the archive's own size and time, so an archive that was replaced or cut
    // short is noticed even when its sources are unchanged.
    if (stored != fmt::format("{}archive {}\n", manifest, archiveLine))
        return false;
    if (!FileHash::Get(ArchivePath(), archiveHash))
        return false;
    std::error_code error;
    archiveSize = fs::file_size(ArchivePath(), error);
    if (error)
        return false;
    spdlog::debug("[Addon] Archive of addon {} is up to date.", name);
    return true;
}

bool Addon::BuildArchive()
{
    try
    {
        RpfWriter writer;
        for (const std::string& file : files)
        {
            std::vector<uint8_t> content;
            if (!Utils::ReadFile(dataDir / file, content))
            {
                spdlog::error("[Addon] Failed to read file {} of addon {}.", file, name);
                return false;
            }
            writer.AddFile(file, std::move(content));
        }
        writer.Write(ArchivePath().string());
        if (!FileHash::Get(ArchivePath(), archiveHash))
        {
            spdlog::error("[Addon] Failed to generate RPF hash of addon {}.", name);
            return false;
        }
        // This overload throws on failure, and the catch below turns that into a failed build, as
        // it does for errors thrown by the writer.
        archiveSize = fs::file_size(ArchivePath());
        return true;
    }
    catch (const std::exception& error)
    {
        spdlog::error("[Addon] Failed to build RPF file: {}", error.what());
        return false;
    }
}

// Runs after the build, because the archive's size and time exist only then. A failure is just a
// warning: the archive itself is usable, and the only cost is another build.
void Addon::WriteManifest(const std::string& manifest) const
{
    const std::string archiveLine = SizeAndTime(ArchivePath());
    if (manifest.empty() || archiveLine.empty())
        return;
    const fs::path path = ManifestPath();
    std::error_code error;
    // An add-on name may contain "/", so the manifest can lie deeper than cache/addon_builds. The
    // error is ignored here because opening the file then fails and is reported below.
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string text = fmt::format("{}archive {}\n", manifest, archiveLine);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    const bool written = static_cast<bool>(out);
    // Closing flushes the buffer, so a full disk may show only now; hence the second check after
    // the one on the write.
    out.close();
    if (!written || out.fail())
        spdlog::warn("[Addon] Failed to write build manifest of addon {}, the archive will be rebuilt on the next start.",
                     name);
}

fs::path Addon::ManifestPath() const
{
    return Utils::GetExecutableDir() / fmt::format("cache/addon_builds/{}.txt", name);
}

fs::path Addon::ArchivePath() const
{
    return cacheDir / rpfName;
}

void Addon::MountHttp(ContentPublisher* publisher) const
{
    if (!files.empty())
        MountOrWarn(publisher, fmt::format("/addons/{}", name), cacheDir, name);
    if (!streamFiles.empty())
        MountOrWarn(publisher, fmt::format("/addons/{}/stream", name), streamDir, name);
}

// An archive of 1000 bytes with stream files of 200 and 300 gives 1500. Without packed files
// archiveSize stays 0 and only the stream files count.
uint64_t Addon::GetDownloadSize() const
{
    uint64_t total = archiveSize;
    for (const StreamFile& file : streamFiles)
        total += file.size;
    return total;
}
