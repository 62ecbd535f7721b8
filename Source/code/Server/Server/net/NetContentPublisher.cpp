// NetContentPublisher: resources and add-ons reach the HTTP endpoint and the
// clients of the running server through the packets of NetPacket.h.
#include "net/NetContentPublisher.h"

#include "content/Addon.h"
#include "content/AddonManager.h"
#include "content/Resource.h"
#include "core/Server.h"
#include "net/ClientManager.h"
#include "net/HttpServer.h"
#include "net/NetPacket.h"

namespace
{
// Null while there is no server or endpoint, so callers must test it. The server keeps ownership.
HttpServer* RunningHttpServer()
{
    return ServerInstance ? ServerInstance->httpServer.get() : nullptr;
}

const ClientManager* RunningClients()
{
    return ServerInstance ? ServerInstance->clientManager.get() : nullptr;
}
}

// Keeps a missing endpoint apart from a mount the endpoint turned down, so the caller can treat
// the two differently.
FolderMount NetContentPublisher::MountFolder(const std::string& prefix, const std::filesystem::path& folder)
{
    HttpServer* http = RunningHttpServer();
    if (!http)
        return FolderMount::NoEndpoint;
    return http->Mount(prefix, folder) ? FolderMount::Mounted : FolderMount::Refused;
}

void NetContentPublisher::UnmountFolder(const std::string& prefix)
{
    if (HttpServer* http = RunningHttpServer())
        http->Unmount(prefix);
}

void NetContentPublisher::AnnounceStart(const Resource& resource)
{
    // Sends one packet per client, addressed by its peerId rather than by the map's id; entries
    // without a client are skipped.
    if (const ClientManager* clients = RunningClients())
        for (const auto& [id, client] : clients->GetClients())
            if (client)
                SendResourceStart(resource, client->peerId);
}

void NetContentPublisher::AnnounceStop(const std::string& name)
{
    BroadcastPacket(ResourceStop{name});
}

// True means the client was found and the packet handed to SendPacket, not that it arrived.
bool NetContentPublisher::SendEvent(uint16_t clientId, const std::string& name, const std::string& payload)
{
    const ClientManager* clients = RunningClients();
    const Client* client = clients ? clients->FindById(clientId) : nullptr;
    if (!client)
        return false;
    SendPacket(EventTrigger{name, payload}, client->peerId);
    return true;
}

void NetContentPublisher::BroadcastEvent(const std::string& name, const std::string& payload)
{
    BroadcastPacket(EventTrigger{name, payload});
}

void NetContentPublisher::SendResourceStart(const Resource& resource, uint16_t peerId)
{
    ResourceStart packet;
    packet.name = resource.GetName();
    packet.scriptType = resource.scriptType;
    // Counts the files sent, not those in the list, so paths, hashes and fileTypes share keys
    // without gaps: client, server, client scripts give keys 0 and 1.
    uint64_t index = 0;
    for (const auto& file : resource.fileList)
    {
        // Clients learn neither the path nor the hash of a server script.
        if (file->type == ResourceFileType::ServerScript)
            continue;
        packet.paths[index] = file->path;
        packet.hashes[index] = file->hash;
        packet.fileTypes[index] = static_cast<int32_t>(file->type);
        ++index;
    }
    // Exports of server scripts are left out for the same reason: the packet describes what the
    // client side can use.
    for (const auto& entry : resource.exportList)
        if (entry->type != ServerExport)
            packet.exports.push_back(entry->name);
    SendPacket(packet, peerId);
}

void NetContentPublisher::SendAddons(const AddonManager& addons, uint16_t peerId)
{
    // Each add-on travels in its own packet, carrying the index that ForEachAddon gives it.
    addons.ForEachAddon([peerId](size_t index, const std::string& name, const Addon& addon) {
        AddonInfo info;
        info.index = static_cast<uint32_t>(index);
        info.name = name;
        info.archiveHash = addon.GetArchiveHash();
        info.contentFiles = addon.contentFiles;
        info.audioFiles = addon.audioFiles;
        // Of a stream file the client gets just the name and the hash.
        for (const StreamFile& file : addon.streamFiles)
            info.streamFiles.emplace(file.name, file.hash);
        info.sirens = addon.sirens;
        SendPacket(info, peerId);
    });
}
