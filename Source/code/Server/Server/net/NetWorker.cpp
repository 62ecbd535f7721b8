/*
 * Runs the ENet host on a thread of its own and exchanges records with other threads through
 * queues. Each pass of Run takes queued kicks and sends, polls ENet, and turns its events into
 * connect, disconnect and incoming records for the Take methods. The peers map belongs to the
 * worker and pairs each peer pointer with its connection serial, which decides whether a queued
 * item still concerns the same client. Figures that other threads read, such as pings and receive
 * times, are copied out instead of being read from the peers. The destructor stops the thread and
 * frees packets nobody took.
 */
#include "net/NetWorker.h"

#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "net/AddressResolve.h"
#include "net/NetPacket.h"
#include "net/NetRelay.h"
#include "net/NetSendQueue.h"
#include "net/enet/ENet.h"
#include "net/enet/ENetHost.h"

namespace
{
constexpr uint32_t ThrottleIntervalMs = 5000;
constexpr uint32_t ThrottleAcceleration = 32;
// With ENet's throttle, a deceleration of 0 means that rising round trip times do not lower the
// share of unreliable packets sent.
constexpr uint32_t ThrottleDeceleration = 0;
constexpr int64_t StatsIntervalMs = 1000;

// Zeroes ENet's 32-bit counter as it is read, because it would wrap in a long run, after 4 GiB in
// the case of bytes. The caller adds the value to a running total.
uint64_t TakeCount(uint32_t& count)
{
    uint64_t value = count;
    count = 0;
    return value;
}

// The peer's address as numeric IPv6 text; empty when it cannot be formatted.
std::string AddressText(const ENetPeer& peer)
{
    char text[64] = {};
    if (ENetAddress::GetHostIp(&peer.address, text, sizeof(text)) != 0)
        text[0] = '\0';
    return text;
}
}

NetWorker::NetWorker(const NetWorkerSettings& settings, NetRelay& relay, NetSendQueue& sends)
    : settings(settings), relay(relay), sends(sends)
{
    // Started in the body, once the members are initialised, because Run uses them at once. The
    // relay and the send queue are held by reference and must outlive the worker.
    thread = std::thread(&NetWorker::Run, this);
}

NetWorker::~NetWorker()
{
    stop.store(true, std::memory_order_release);
    // Joined before the drain, so that no packet is pushed while the leftovers are freed.
    if (thread.joinable())
        thread.join();
    IncomingPacket in;
    while (incoming.try_pop(in))
        ENetPacket::Destroy(in.packet);
}

// Read once, at shutdown, so it has to be set before the destructor runs to have an effect.
void NetWorker::SetRestarting(bool value)
{
    restarting.store(value, std::memory_order_release);
}

void NetWorker::Run()
{
    if (!StartTransport())
    {
        sends.Close();
        return;
    }
    while (!stop.load(std::memory_order_acquire))
    {
        // Kicks go first, so a packet still queued for a kicked peer is tried only after its
        // disconnect has begun.
        HandleKicks();
        if (HandleSends())
            DisconnectSlowPeers();
        HandleEvents();
        RefreshLastReceive();
        int64_t now = Utils::GetTimeMs();
        // firstStats publishes figures on the first pass instead of waiting for an interval to
        // end.
        if (firstStats || now - lastStatsMs >= StatsIntervalMs)
        {
            firstStats = false;
            lastStatsMs = now;
            UpdateStats();
        }
    }
    StopTransport();
}

bool NetWorker::StartTransport()
{
    spdlog::info("[Network] Worker thread is initializing...");
    if (ENet::Initialize() != 0)
    {
        spdlog::error("[Network] Failed to initialize ENet.");
        return false;
    }
    spdlog::info("[Network] Worker thread successfully initialized ENet.");

    Endpoint endpoint;
    if (!AddressResolve::ResolveBindAddress(settings.hostAddress, endpoint))
    {
        spdlog::error("[Network] Invalid 'hostaddress'.");
        return false;
    }
    ENetAddress address;
    endpoint.ToENetAddress(address);
    address.port = settings.port;

    // One channel, the 0 that NetSendQueue and SendImmediately use; the last two zeros set no
    // bandwidth limit.
    host = ENetHost::Create(&address, settings.peerCount, 1, 0, 0);
    if (host == nullptr)
    {
        spdlog::error("[Network] Failed to create ENet server host. Please ensure you don't have a server already "
                      "running on the same IP and Port.");
        return false;
    }
    // The relay shares the resolved address but has its own port. If it cannot start, the host is
    // destroyed here, because Run calls StopTransport only after a complete start.
    if (!relay.Start(endpoint, settings.relayPort))
    {
        spdlog::error("[Network] Failed to start game relay.");
        ENetHost::Destroy(host);
        host = nullptr;
        return false;
    }
    return true;
}

void NetWorker::StopTransport()
{
    spdlog::info("[Network] Worker thread shutdown commencing. Flushing connections.");
    // Flushed first, because DisconnectNow discards what a peer still has queued.
    host->Flush();
    // Ordered after the stop flag, which the main thread sets after the request.
    uint32_t code = restarting.load(std::memory_order_acquire) ? DisconnectRestart : DisconnectKicked;
    // DisconnectNow notifies the client at once and raises no event, so these disconnects do not
    // reach the disconnects queue.
    for (auto& [peerId, entry] : peers)
    {
        if (entry.peer != nullptr)
            entry.peer->DisconnectNow(code);
    }
    relay.Stop();
    // The peer pointers lead into the host's memory, so it may go only after the loop above.
    ENetHost::Destroy(host);
    host = nullptr;
    ENet::Deinitialize();
    spdlog::info("[Network] Worker thread shutdown complete.");
}

void NetWorker::HandleKicks()
{
    KickRequest kick;
    while (sends.TakeKick(kick))
    {
        if (kick.kind != 0)
            continue;
        auto it = peers.find(kick.peerId);
        // A null peer means the connection has ended, a different serial that the slot was reused:
        // a kick for peer 3 with serial 7 is skipped once serial 8 holds the slot.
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
        // Sent directly, because a packet in the send queue would be handled after the disconnect
        // request. DisconnectLater then waits for queued packets, this one included, where
        // Disconnect would discard them.
        SendImmediately(kick.peerId, ENetPacket::Create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        host->Flush();
        peer->DisconnectLater(DisconnectKicked);
    }
}

// Empties the queue and returns whether anything was taken, which decides if Run looks for slow
// peers in this pass.
bool NetWorker::HandleSends()
{
    bool sent = false;
    OutgoingPacket out;
    while (sends.TakeOutgoing(out))
    {
        sent = true;
        if (out.broadcast)
        {
            // ENet takes the packet over and sends it to the connected peers, so it is not
            // destroyed here and no serial is checked.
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
        // A failed send leaves the packet with the caller, which must free it; after a success
        // ENet does.
        if (result < 0)
        {
            spdlog::warn("[Network] ENet error {} while sending packet to peer {}.", result, out.peerId);
            ++sendErrors;
            ENetPacket::Destroy(out.packet);
        }
    }
    return sent;
}

void NetWorker::DisconnectSlowPeers()
{
    for (const auto& [peerId, entry] : peers)
    {
        ENetPeer* peer = entry.peer;
        // The state test keeps a peer that is already disconnecting from being asked again on the
        // next pass.
        if (peer == nullptr || !peer->outgoingLimitReached || peer->state != ENET_PEER_STATE_CONNECTED)
            continue;
        spdlog::warn("[Network] Disconnecting peer {} ({}): more than {} MiB wait to be sent to it.", peerId,
                     AddressText(*peer), host->maximumOutgoingData >> 20);
        // Frees what was queued for it at once; the disconnect event follows.
        peer->Disconnect(DisconnectKicked);
    }
}

void NetWorker::HandleEvents()
{
    ENetEvent event;
    // CheckEvents takes only events already gathered. Service then sends and receives, waiting up
    // to 1 ms, which paces an idle loop; it yields one event, and further ones wait for the next
    // pass.
    while (host->CheckEvents(&event) > 0)
        HandleEvent(event);
    if (host->Service(&event, 1) > 0)
        HandleEvent(event);
}

void NetWorker::HandleEvent(const ENetEvent& event)
{
    uint16_t peerId = event.peer->incomingPeerID;
    switch (event.type)
    {
    case ENET_EVENT_TYPE_RECEIVE:
        OnReceive(peerId, event.packet);
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        OnDisconnect(peerId, event.data);
        break;
    case ENET_EVENT_TYPE_CONNECT:
        OnConnect(*event.peer);
        break;
    default:
        break;
    }
}

// Takes over the packet: one larger than MaxIncomingPacket is destroyed here, while one of exactly
// that size is still queued.
void NetWorker::OnReceive(uint16_t peerId, ENetPacket* packet)
{
    if (packet == nullptr)
    {
        spdlog::warn("[Network] Receive event did not supply us with a packet to work with. This should never "
                     "happen.");
        return;
    }
    if (packet->dataLength > MaxIncomingPacket)
    {
        spdlog::warn("[Network] Incoming packet is too big ({} bytes).", packet->dataLength);
        ++oversized;
        ENetPacket::Destroy(packet);
        return;
    }
    auto it = peers.find(peerId);
    incoming.push({peerId, packet, it == peers.end() ? 0 : it->second.serial});
    ++incomingQueued;
}

void NetWorker::OnDisconnect(uint16_t peerId, uint32_t data)
{
    auto it = peers.find(peerId);
    if (it == peers.end())
        return;
    spdlog::debug("[Network] Peer {} has disconnected.", peerId);
    disconnects.push({peerId, data, it->second.serial});
    // The entry stays with a null peer, so code that uses the pointer must test it as well as the
    // lookup. OnConnect overwrites the entry when the slot is reused.
    it->second.peer = nullptr;
    if (peerId < LastReceiveEntries)
        lastReceive[peerId] = 0;
}

void NetWorker::OnConnect(ENetPeer& peer)
{
    uint16_t peerId = peer.incomingPeerID;
    spdlog::debug("[Network] Peer {} is connecting.", peerId);
    peer.ThrottleConfigure(ThrottleIntervalMs, ThrottleAcceleration, ThrottleDeceleration);
    if (peerId < LastReceiveEntries)
        lastReceive[peerId] = peer.lastReceiveTime;
    // The event and the map get the same new serial, so sends tagged with the slot's previous one
    // fail the check in HandleSends.
    ConnectionSerial serial = ++lastSerial;
    connects.push({peerId, AddressText(peer), serial});
    peers[peerId] = {&peer, serial};
}

// Copies the times into a table, so that GetLastReceiveTime never has to touch a peer owned by the
// worker.
void NetWorker::RefreshLastReceive()
{
    for (const auto& [peerId, entry] : peers)
    {
        if (entry.peer != nullptr && peerId < LastReceiveEntries)
            lastReceive[peerId] = entry.peer->lastReceiveTime;
    }
}

void NetWorker::UpdateStats()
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
        // ENet scales loss to 65536: a value of 3277 gives 327700 / 65536 = 5, and 655 gives 0, as
        // the fraction is cut off.
        worstLoss = std::max(worstLoss, static_cast<uint32_t>(uint64_t{entry.peer->packetLoss} * 100 / 65536));
    }
    peakRoundTripMs = peakRoundTrip;
    worstPacketLossPercent = worstLoss;
    // The new map is built before locking, so GetPing waits only for the swap. The lock is
    // released before fresh, which then holds the old map, is freed.
    std::lock_guard lock(pingMutex);
    pings.swap(fresh);
}

// Does not compare serials, so the caller must have checked the connection, as HandleKicks does.
// If the packet cannot be sent, it is destroyed here.
void NetWorker::SendImmediately(uint16_t peerId, ENetPacket* packet)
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

bool NetWorker::TakeConnect(ConnectEvent& event)
{
    return connects.try_pop(event);
}

bool NetWorker::TakeDisconnect(DisconnectEvent& event)
{
    return disconnects.try_pop(event);
}

bool NetWorker::TakeIncoming(IncomingPacket& in)
{
    if (!incoming.try_pop(in))
        return false;
    --incomingQueued;
    return true;
}

NetStats NetWorker::GetStats() const
{
    NetStats stats;
    stats.sentPackets = sentPackets;
    stats.sentBytes = sentBytes;
    stats.receivedPackets = receivedPackets;
    stats.receivedBytes = receivedBytes;
    stats.droppedNoPeer = droppedNoPeer;
    stats.sendErrors = sendErrors;
    stats.oversized = oversized;
    // OnReceive pushes before it counts, so a fast TakeIncoming can leave the count below zero
    // briefly.
    stats.incomingQueued = std::max<int64_t>(0, incomingQueued);
    stats.peakRoundTripMs = peakRoundTripMs;
    stats.worstPacketLossPercent = worstPacketLossPercent;
    return stats;
}

// The value is usually up to a second old, as UpdateStats replaces the map at that interval.
// NoPing stands for a peer that was not connected at the last update.
uint32_t NetWorker::GetPing(uint16_t peerId) const
{
    std::lock_guard lock(pingMutex);
    auto it = pings.find(peerId);
    return it == pings.end() ? NoPing : it->second;
}

// Returns 0 for ids outside the table and, after OnDisconnect, for closed connections.
uint32_t NetWorker::GetLastReceiveTime(uint16_t peerId) const
{
    return peerId < LastReceiveEntries ? lastReceive[peerId].load() : 0;
}
