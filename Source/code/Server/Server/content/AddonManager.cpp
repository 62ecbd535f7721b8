/*
 * Takes each configured name through checking, loading, mounting and listing, in that order, so an
 * add-on appears in the list only when the earlier steps are done. AddAddon handles the name and
 * contains exceptions, while LoadAddon does the work on a valid name. The main thread alone
 * changes the list, so its own reads take no lock; the lock covers the append and the copying in
 * GetAddonRows, which may run on other threads.
 */
#include "content/AddonManager.h"

#include <exception>
#include <list>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/Addon.h"
#include "core/Server.h"
#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
}

AddonManager::AddonManager() = default;
// Defined here, where Addon is a complete type: the header only declares it, and destroying the
// unique_ptr elements needs the full class.
AddonManager::~AddonManager() = default;

void AddonManager::LoadAddons()
{
    const auto names = ServerInstance->settings->Get<std::list<std::string>>("addon");
    spdlog::info("[AddonManager] Add {} addon{}.", names.size(), names.size() == 1 ? "" : "s");
    for (const std::string& name : names)
        if (!name.empty())
            AddAddon(name);
}

bool AddonManager::AddAddon(const std::string& written)
{
    // Normalised before the check and the duplicate search, so spellings that normalise to the
    // same name count as one add-on.
    const std::string name = Utils::NormalizePath(written);
    if (!Utils::IsValidPath(name, true))
    {
        spdlog::error("[AddonManager] Invalid addon name '{}'.", written);
        return false;
    }
    spdlog::info("[AddonManager] Add addon {}.", name);
    if (Find(name))
    {
        spdlog::error("[AddonManager] Failed to add addon {} (already exist).", name);
        return false;
    }
    // A folder the server may not look into fails this add-on, not the start.
    try
    {
        return LoadAddon(name);
    }
    catch (const std::exception& error)
    {
        spdlog::error("[AddonManager] Failed to add addon {} (error: {}).", name, error.what());
        return false;
    }
}

bool AddonManager::LoadAddon(const std::string& name)
{
    std::error_code error;
    if (!fs::is_directory(Utils::GetExecutableDir() / fmt::format("addons/{}", name), error))
    {
        spdlog::error("[AddonManager] Failed to add addon {} (directory doesn't exist).", name);
        return false;
    }
    // Owned locally until it is listed, so an early return destroys a half-loaded add-on.
    auto addon = std::make_unique<Addon>(name);
    if (!addon->Load())
    {
        spdlog::error("[AddonManager] Failed to add addon {} (load fail).", name);
        return false;
    }
    // Must come before the append below, or the add-on would be compared with itself and warn
    // about its own files.
    WarnReplacedStreamFiles(*addon);
    // Mounted before it is listed, so other threads can't read a row for an add-on whose mounting
    // has not yet been tried.
    addon->MountHttp(publisher);
    {
        std::lock_guard lock(mutex);
        addons.emplace_back(name, std::move(addon));
    }
    spdlog::info("[AddonManager] Added addon {}.", name);
    return true;
}

// Clients keep one stream file per name, so a later add-on's file wins.
void AddonManager::WarnReplacedStreamFiles(const Addon& addon) const
{
    for (const StreamFile& file : addon.streamFiles)
    {
        // Names are compared without regard to case: Car.wft in a later add-on is reported as
        // replacing car.wft in an earlier one.
        const std::string lower = Utils::ToLowerAscii(file.name);
        for (const auto& [earlierName, earlier] : addons)
            for (const StreamFile& other : earlier->streamFiles)
                if (Utils::ToLowerAscii(other.name) == lower)
                    spdlog::warn("[AddonManager] Stream file {} of addon {} replaces the one of addon {}.", file.name,
                                 addon.GetName(), earlierName);
    }
}

// The comparison is exact, so callers pass the normalised name. The pointer stays valid when the
// list grows, since the vector moves only the owning pointers and not the add-ons.
Addon* AddonManager::Find(const std::string& name) const
{
    for (const auto& [listed, addon] : addons)
        if (listed == name)
            return addon.get();
    return nullptr;
}

// Uses the publisher linked at the time of the call, so after a restart LinkPublisher has to come
// first.
void AddonManager::MountAll() const
{
    for (const auto& [name, addon] : addons)
        addon->MountHttp(publisher);
}

size_t AddonManager::Count() const
{
    return addons.size();
}

std::vector<AddonRow> AddonManager::GetAddonRows() const
{
    // Held for the whole copy: an append on the main thread may reallocate the vector, which would
    // invalidate this loop.
    std::lock_guard lock(mutex);
    std::vector<AddonRow> rows;
    rows.reserve(addons.size());
    for (const auto& [name, addon] : addons)
        rows.push_back(
            AddonRow{name, addon->GetArchiveHash(), addon->GetArchiveSize(), addon->streamFiles, addon->GetDownloadSize()});
    return rows;
}
