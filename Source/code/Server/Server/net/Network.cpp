#include "net/Network.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "content/ResourceManager.h"
#include "core/Server.h"
#include "core/Utils.h"
#include "net/AddressResolve.h"
#include "net/ClientManager.h"
#include "net/NetPacket.h"
#include "net/enet/ENet.h"
#include "net/enet/ENetHost.h"

namespace
{
constexpr uint32_t ThrottleIntervalMs = 5000;
constexpr uint32_t ThrottleAcceleration = 32;
constexpr uint32_t ThrottleDeceleration = 0;
constexpr int64_t StatsIntervalMs = 1000;
constexpr uint16_t NoHost = 65535;
constexpr uint16_t ServerSource = 65535;

uint64_t TakeCount(uint32_t& count)
{
    uint64_t value = count;
    count = 0;
    return value;
}
}

Network::Network()
{
    const Settings& settings = *ServerInstance->settings;
    hostAddress = settings.Get<std::string>("hostaddress");
    port = static_cast<uint16_t>(settings.Get<int>("port"));
    peerCount = static_cast<size_t>(std::max(0, settings.Get<int>("maxplayers")));
    relayPort = static_cast<uint16_t>(settings.Get<int>("relayport"));
    worker = std::thread(&Network::WorkerLoop, this);
}

Network::~Network()
{
    stop.store(true, std::memory_order_release);
    if (worker.joinable())
        worker.join();

    KickRequest kick;
    while (kicks.try_pop(kick))
    {
    }
    OutgoingPacket out;
    while (outgoing.try_pop(out))
        ENetPacket::Destroy(out.packet);
    IncomingPacket in;
    while (incoming.try_pop(in))
        ENetPacket::Destroy(in.packet);
}

void Network::SetRestarting(bool value)
{
    restarting.store(value, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Worker thread

void Network::WorkerLoop()
{
    if (!StartTransport())
    {
        transportDown = true;
        return;
    }
    while (!stop.load(std::memory_order_acquire))
    {
        HandleKicks();
        HandleSends();
        HandleEvents();
        RefreshLastReceive();
        int64_t now = Utils::GetTimeMs();
        if (firstStats || now - lastStatsMs >= StatsIntervalMs)
        {
            firstStats = false;
            lastStatsMs = now;
            UpdateStats();
        }
    }
    StopTransport();
}

bool Network::StartTransport()
{
    spdlog::info("[Network] Worker thread is initializing...");
    if (ENet::Initialize() != 0)
    {
        spdlog::error("[Network] Failed to initialize ENet.");
        return false;
    }
    spdlog::info("[Network] Worker thread successfully initialized ENet.");

    Endpoint endpoint;
    if (!AddressResolve::ResolveBindAddress(hostAddress, endpoint))
    {
        spdlog::error("[Network] Invalid 'hostaddress'.");
        return false;
    }
    ENetAddress address;
    endpoint.ToENetAddress(address);
    address.port = port;

    host = ENetHost::Create(&address, peerCount, 1, 0, 0);
    if (host == nullptr)
    {
        spdlog::error("[Network] Failed to create ENet server host. Please ensure you don't have a server already "
                      "running on the same IP and Port.");
        return false;
    }
    if (!relay.Start(endpoint, relayPort))
    {
        spdlog::error("[Network] Failed to start game relay.");
        ENetHost::Destroy(host);
        host = nullptr;
        return false;
    }
    return true;
}

void Network::StopTransport()
{
    spdlog::info("[Network] Worker thread shutdown commencing. Flushing connections.");
    host->Flush();
    // Ordered after the stop flag, which the main thread sets after the request.
    uint32_t code = restarting.load(std::memory_order_acquire) ? DisconnectRestart : DisconnectKicked;
    for (auto& [peerId, entry] : peers)
    {
        if (entry.peer != nullptr)
            entry.peer->DisconnectNow(code);
    }
    relay.Stop();
    ENetHost::Destroy(host);
    host = nullptr;
    ENet::Deinitialize();
    spdlog::info("[Network] Worker thread shutdown complete.");
}

void Network::HandleKicks()
{
    KickRequest kick;
    while (kicks.try_pop(kick))
    {
        if (kick.kind != 0)
            continue;
        auto it = peers.find(kick.peerId);
        if (it == peers.end() || it->second.peer == nullptr || it->second.serial != kick.serial)
            continue;
        ENetPeer* peer = it->second.peer;
        spdlog::info("[Network] Kicking peer {}.", kick.peerId);
        if (kick.reason.empty())
        {
            peer->Disconnect(DisconnectKicked);
            continue;
        }
        msgpack::sbuffer bytes(NetPacket::EncodeBufferSize);
        NetPacket::Encode(Kick{kick.reason}, bytes);
        SendNow(kick.peerId, ENetPacket::Create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        host->Flush();
        peer->DisconnectLater(DisconnectKicked);
    }
}

void Network::HandleSends()
{
    OutgoingPacket out;
    while (outgoing.try_pop(out))
    {
        --outgoingQueued;
        if (out.broadcast)
        {
            host->Broadcast(out.channel, out.packet);
            continue;
        }
        auto it = peers.find(out.peerId);
        if (it == peers.end() || it->second.peer == nullptr || it->second.serial != out.serial)
        {
            spdlog::warn("[Network] Can't send packet, because peer with id {} doesn't exist.", out.peerId);
            ++droppedNoPeer;
            ENetPacket::Destroy(out.packet);
            continue;
        }
        int result = it->second.peer->Send(out.channel, out.packet);
        if (result < 0)
        {
            spdlog::warn("[Network] ENet error {} while sending packet to peer {}.", result, out.peerId);
            ++sendErrors;
            ENetPacket::Destroy(out.packet);
        }
    }
}

void Network::HandleEvents()
{
    ENetEvent event;
    auto handle = [this, &event] {
        ENetPeer* peer = event.peer;
        uint16_t peerId = peer->incomingPeerID;
        switch (event.type)
        {
        case ENET_EVENT_TYPE_RECEIVE:
            if (event.packet == nullptr)
                spdlog::warn("[Network] Receive event did not supply us with a packet to work with. This should never "
                             "happen.");
            else if (event.packet->dataLength > MaxIncomingPacket)
            {
                spdlog::warn("[Network] Incoming packet is too big ({} bytes).", event.packet->dataLength);
                ++oversized;
                ENetPacket::Destroy(event.packet);
            }
            else
            {
                incoming.push({peerId, event.packet});
                ++incomingQueued;
            }
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
        {
            auto it = peers.find(peerId);
            if (it == peers.end())
                break;
            spdlog::debug("[Network] Peer {} has disconnected.", peerId);
            disconnects.push({peerId, event.data, it->second.serial});
            it->second.peer = nullptr;
            if (peerId < LastReceiveEntries)
                lastReceive[peerId] = 0;
            break;
        }
        case ENET_EVENT_TYPE_CONNECT:
        {
            spdlog::debug("[Network] Peer {} is connecting.", peerId);
            peer->ThrottleConfigure(ThrottleIntervalMs, ThrottleAcceleration, ThrottleDeceleration);
            char text[64] = {};
            if (ENetAddress::GetHostIp(&peer->address, text, sizeof(text)) != 0)
                text[0] = '\0';
            if (peerId < LastReceiveEntries)
                lastReceive[peerId] = peer->lastReceiveTime;
            ConnectionSerial serial = ++lastSerial;
            connects.push({peerId, text, serial});
            peers[peerId] = {peer, serial};
            break;
        }
        default:
            break;
        }
    };

    while (host->CheckEvents(&event) > 0)
        handle();
    if (host->Service(&event, 1) > 0)
        handle();
}

void Network::RefreshLastReceive()
{
    for (const auto& [peerId, entry] : peers)
    {
        if (entry.peer != nullptr && peerId < LastReceiveEntries)
            lastReceive[peerId] = entry.peer->lastReceiveTime;
    }
}

void Network::UpdateStats()
{
    sentPackets += TakeCount(host->totalSentPackets);
    sentBytes += TakeCount(host->totalSentData);
    receivedPackets += TakeCount(host->totalReceivedPackets);
    receivedBytes += TakeCount(host->totalReceivedData);

    std::unordered_map<uint16_t, uint32_t> fresh;
    uint32_t peakRoundTrip = 0;
    uint32_t worstLoss = 0;
    for (const auto& [peerId, entry] : peers)
    {
        if (entry.peer == nullptr || entry.peer->state != ENET_PEER_STATE_CONNECTED)
            continue;
        fresh[peerId] = entry.peer->roundTripTime;
        peakRoundTrip = std::max(peakRoundTrip, entry.peer->roundTripTime);
        worstLoss = std::max(worstLoss, static_cast<uint32_t>(uint64_t{entry.peer->packetLoss} * 100 / 65536));
    }
    peakRoundTripMs = peakRoundTrip;
    worstPacketLossPercent = worstLoss;
    std::lock_guard lock(pingMutex);
    pings.swap(fresh);
}

void Network::SendNow(uint16_t peerId, ENetPacket* packet)
{
    auto it = peers.find(peerId);
    if (it == peers.end() || it->second.peer == nullptr)
    {
        ++droppedNoPeer;
        ENetPacket::Destroy(packet);
        return;
    }
    if (it->second.peer->Send(0, packet) < 0)
    {
        ++sendErrors;
        ENetPacket::Destroy(packet);
    }
}

// ---------------------------------------------------------------------------
// Any thread

void Network::Send(uint16_t peerId, const uint8_t* data, size_t length, bool reliable, bool immediate, bool broadcast)
{
    if (transportDown)
        return;
    ENetPacket* packet = ENetPacket::Create(data, length, reliable ? uint32_t{ENET_PACKET_FLAG_RELIABLE} : 0u);
    if (packet == nullptr)
        return;
    if (immediate)
    {
        SendNow(peerId, packet);
        return;
    }
    ConnectionSerial serial = broadcast || peerId >= LastReceiveEntries ? 0 : knownSerials[peerId].load();
    outgoing.push({0, broadcast ? uint16_t{0} : peerId, packet, broadcast, serial});
    ++outgoingQueued;
}

void Network::QueueKick(uint16_t peerId, const std::string& reason)
{
    if (transportDown || peerId >= LastReceiveEntries)
        return;
    kicks.push({0, peerId, reason, knownSerials[peerId].load()});
}

NetStats Network::GetStats() const
{
    NetStats stats;
    stats.sentPackets = sentPackets;
    stats.sentBytes = sentBytes;
    stats.receivedPackets = receivedPackets;
    stats.receivedBytes = receivedBytes;
    stats.droppedNoPeer = droppedNoPeer;
    stats.sendErrors = sendErrors;
    stats.oversized = oversized;
    // A reader can come between a pop and the increment of its push.
    stats.outgoingQueued = std::max<int64_t>(0, outgoingQueued);
    stats.incomingQueued = std::max<int64_t>(0, incomingQueued);
    stats.peakRoundTripMs = peakRoundTripMs;
    stats.worstPacketLossPercent = worstPacketLossPercent;
    return stats;
}

uint32_t Network::GetPing(uint16_t peerId) const
{
    std::lock_guard lock(pingMutex);
    auto it = pings.find(peerId);
    return it == pings.end() ? NoPing : it->second;
}

uint32_t Network::GetLastReceiveTime(uint16_t peerId) const
{
    return peerId < LastReceiveEntries ? lastReceive[peerId].load() : 0;
}

// ---------------------------------------------------------------------------
// Main thread

void Network::Process()
{
    ProcessIncoming();
    ProcessDisconnections();
    ProcessConnections();
}

void Network::ProcessIncoming()
{
    IncomingPacket in;
    while (incoming.try_pop(in))
    {
        --incomingQueued;
        NetPacket::Process(in.packet, in.peerId);
        ENetPacket::Destroy(in.packet);
    }
}

void Network::ProcessDisconnections()
{
    ClientManager& clients = *ServerInstance->clientManager;
    DisconnectEvent event;
    while (disconnects.try_pop(event))
    {
        ConnectionSerial known = knownSerials[event.peerId].load();
        // The worker queues a connection before its disconnection, so this
        // connection waits in the connect queue of this same pass.
        if (event.serial > known)
        {
            vanished.insert(event.serial);
            continue;
        }
        if (event.serial < known)
            continue;
        if (Client* client = clients.FindByPeer(event.peerId))
            RemoveClient(*client, event.data);
    }
}

void Network::ProcessConnections()
{
    ClientManager& clients = *ServerInstance->clientManager;
    ConnectEvent event;
    while (connects.try_pop(event))
    {
        // A new connection on a peer that still has a client: the old one's
        // disconnection was queued before this connection, after this pass
        // drained the disconnect queue.
        if (clients.FindByPeer(event.peerId) != nullptr)
            ProcessDisconnections();
        if (vanished.erase(event.serial) > 0)
            continue;
        knownSerials[event.peerId] = event.serial;

        Client* client = clients.Create(event.peerId);
        if (client == nullptr)
        {
            spdlog::warn("[Network] No slot free for peer {}.", event.peerId);
            continue;
        }
        client->ip = event.ip;
        client->relayToken = relay.OpenSlot(client->id);
        Welcome(*client);
        spdlog::debug("[Network] Peer {} got server id {}.", event.peerId, client->id);
    }
}

void Network::RemoveClient(Client& client, uint32_t data)
{
    uint16_t id = client.id;
    std::string name = client.name;
    spdlog::info("[Network] Client {}({}) disconnected.", Utils::EscapeLogText(name), id);
    RaisePlayerDisconnect(id, name, data);
    BroadcastPacket(ClientLeft{id});
    relay.ReleaseSlot(id);
    ServerInstance->clientManager->Remove(id);
}

void Network::Welcome(Client& client)
{
    const Settings& settings = *ServerInstance->settings;
    const ClientManager& clients = *ServerInstance->clientManager;
    ServerInfo info;
    info.episode = settings.Get<int>("episode");
    info.chat = settings.Get<bool>("chat");
    info.gameEvents = settings.Get<bool>("gameevents");
    info.clientId = client.id;
    info.gameHost = NoHost;
    info.hostValue = 0;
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
    info.addonCount = 0;
    SendPacket(info, client.peerId);
}

// Resources receive "playerDisconnect" through their event queues once the
// resource manager is part of the server.
void Network::RaisePlayerDisconnect(uint16_t id, const std::string& name, uint32_t data)
{
    if (!ServerInstance->resourceManager)
        return;
    ScriptContext::ArgumentList args;
    args.AddInteger(id);
    args.AddString(name);
    args.AddInteger(data);
    ServerInstance->resourceManager->QueueEvent("playerDisconnect", args, ServerSource, false);
}

namespace NetPacket
{
void Queue(uint16_t peerId, const msgpack::sbuffer& bytes, bool reliable, bool immediate, bool broadcast)
{
    if (ServerInstance == nullptr || !ServerInstance->network)
        return;
    ServerInstance->network->Send(peerId, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reliable,
                                  immediate, broadcast);
}
}
