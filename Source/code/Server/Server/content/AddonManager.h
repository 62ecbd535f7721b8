// AddonManager: the client add-ons the server loaded, in load order. They are
// loaded once at start, mounted again on the HTTP endpoint after a restart,
// and announced to every client that connects. Add-ons never change once
// listed, so request threads copy what they need under the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "content/AddonMeta.h"

class Addon;
class ContentPublisher;

// The copy of one add-on that other threads receive.
struct AddonRow
{
    std::string name;
    std::string archiveHash;
    uint64_t archiveSize = 0;
    std::vector<StreamFile> streamFiles;
    uint64_t downloadSize = 0;
};

class AddonManager
{
public:
    AddonManager();
    ~AddonManager();
    AddonManager(const AddonManager&) = delete;
    AddonManager& operator=(const AddonManager&) = delete;

    // Main thread: the add-ons named in the setting `addon`; one that fails is
    // left out.
    void LoadAddons();
    bool AddAddon(const std::string& name);
    Addon* Find(const std::string& name) const;
    void MountAll() const;
    size_t Count() const;
    // Main thread: where add-ons mount their folders from now on (null: nowhere).
    void LinkPublisher(ContentPublisher* next) { publisher = next; }
    // Main thread: visit(index, name, addon) for every add-on in load order.
    template <typename Visit>
    void ForEachAddon(Visit&& visit) const
    {
        for (size_t i = 0; i < addons.size(); ++i)
            visit(i, addons[i].first, *addons[i].second);
    }

    // Any thread.
    std::vector<AddonRow> GetAddonRows() const;

private:
    bool LoadAddon(const std::string& name);
    void WarnReplacedStreamFiles(const Addon& addon) const;

    std::vector<std::pair<std::string, std::unique_ptr<Addon>>> addons;
    mutable std::mutex mutex;
    ContentPublisher* publisher = nullptr;
};
