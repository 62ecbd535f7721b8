// NetContentPublisher: the network layer's side of ContentPublisher. It
// mounts on the running server's HTTP endpoint and tells its clients, by
// packets, about resources and events; it also sends the resource and add-on
// announcements that a client receives when it joins. Whatever component is
// missing (none yet, or one being torn down) is left out, as if it had nothing
// to tell. Main thread.
#pragma once

#include <cstdint>

#include "content/ContentPublisher.h"

class AddonManager;

class NetContentPublisher final : public ContentPublisher
{
public:
    FolderMount MountFolder(const std::string& prefix, const std::filesystem::path& folder) override;
    void UnmountFolder(const std::string& prefix) override;
    void AnnounceStart(const Resource& resource) override;
    void AnnounceStop(const std::string& name) override;
    bool SendEvent(uint16_t clientId, const std::string& name, const std::string& payload) override;
    void BroadcastEvent(const std::string& name, const std::string& payload) override;

    // To one peer: the start of one resource, and every add-on in load order.
    static void SendResourceStart(const Resource& resource, uint16_t peerId);
    static void SendAddons(const AddonManager& addons, uint16_t peerId);
};
