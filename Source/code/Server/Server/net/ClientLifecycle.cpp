/*
 * Ties a connection to the parts of the server that keep something for it: client manager, relay,
 * sessions, scripts and the other clients. Arrive builds the client up before Welcome reports its
 * state to the peer, and Leave undoes this in an order that ends with the client's removal. Both
 * work through ServerInstance, whose settings, client manager and session manager must exist; the
 * add-on and resource managers may be absent.
 */
#include "net/ClientLifecycle.h"

#include <spdlog/spdlog.h>

#include "content/AddonManager.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "core/Utils.h"
#include "net/NetContentPublisher.h"
#include "net/ClientManager.h"
#include "net/NetPacket.h"
#include "net/NetRelay.h"
#include "net/SessionManager.h"

namespace
{
constexpr uint16_t ServerSource = 65535;
}

Client* ClientLifecycle::Arrive(const ConnectEvent& event)
{
    Client* client = ServerInstance->clientManager->Create(event.peerId);
    if (client == nullptr)
    {
        spdlog::warn("[Network] No slot free for peer {}.", event.peerId);
        return nullptr;
    }
    client->ip = event.ip;
    // Must come before Welcome, which sends this token to the peer.
    client->relayToken = relay.OpenSlot(client->id);
    Welcome(*client);
    spdlog::debug("[Network] Peer {} got server id {}.", event.peerId, client->id);
    return client;
}

void ClientLifecycle::Leave(Client& client, uint32_t data)
{
    uint16_t id = client.id;
    std::string name = client.name;
    spdlog::info("[Network] Client {}({}) disconnected.", Utils::EscapeLogText(name), id);
    RaisePlayerDisconnect(id, name, data);
    BroadcastPacket(ClientLeft{id});
    relay.ReleaseSlot(id);
    // Last, because it destroys the client: `client` is a dangling reference from here on.
    ServerInstance->clientManager->Remove(id);
}

void ClientLifecycle::Welcome(Client& client)
{
    const Settings& settings = *ServerInstance->settings;
    const ClientManager& clients = *ServerInstance->clientManager;
    ServerInfo info;
    info.episode = settings.Get<int>("episode");
    info.chat = settings.Get<bool>("chat");
    info.gameEvents = settings.Get<bool>("gameevents");
    info.clientId = client.id;
    // The session was joined when the client was created. If it has no host, gameHost and
    // hostValue keep the defaults of ServerInfo.
    if (const Client* host = ServerInstance->sessionManager->FindHost(client.session))
    {
        info.gameHost = host->id;
        info.hostValue = host->hostValue;
    }
    info.secret = settings.Get<std::string>("secret");
    info.hostname = settings.Get<std::string>("hostname");
    info.clientCount = static_cast<int32_t>(clients.Count());
    info.maxPlayers = settings.Get<int>("maxplayers");
    for (const auto& [id, other] : clients.GetClients())
        info.names.emplace(id, other->name);
    info.relayPort = static_cast<uint16_t>(settings.Get<int>("relayport"));
    info.relayToken = client.relayToken;
    info.serverSessions = settings.Get<bool>("serversessions");
    info.developer = settings.Get<bool>("developer");
    const AddonManager* addons = ServerInstance->addonManager.get();
    info.addonCount = addons ? static_cast<uint32_t>(addons->Count()) : 0;
    // Sent before the add-ons, so addonCount goes out ahead of the content it counts.
    SendPacket(info, client.peerId);
    if (addons)
        NetContentPublisher::SendAddons(*addons, client.peerId);
}

// Without a resource manager (none yet, or one being torn down) no script is
// there to tell.
void ClientLifecycle::RaisePlayerDisconnect(uint16_t id, const std::string& name, uint32_t data)
{
    if (!ServerInstance->resourceManager)
        return;
    ScriptContext::ArgumentList args;
    args.AddInteger(id);
    args.AddString(name);
    args.AddInteger(data);
    ServerInstance->resourceManager->QueueEvent("playerDisconnect", args, ServerSource, false);
}
