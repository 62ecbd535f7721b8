// ENetHost: creating and destroying a host, connecting out, the service pass and
// the dispatch of events.
#include "net/enet/ENetHost.h"

#include <algorithm>

#include "net/enet/ENet.h"

// Runs one socket and a fixed array of peer slots. Create builds both, and Connect claims a slot
// and queues its first command. Service then alternates sending, receiving and waiting, while
// peers with something to report stand in dispatchQueue until DispatchIncomingCommands turns one
// of them into an event. Each call yields at most one event, so a caller repeats it until it
// returns 0. The stages of a pass share serviceTime, which is refreshed around each wait.
ENetHost* ENetHost::Create(const ENetAddress* address, size_t peerCount, size_t channelLimit,
                           uint32_t incomingBandwidth, uint32_t outgoingBandwidth)
{
    // A slot's index doubles as its incomingPeerID, so this limit also bounds the ids: 4095 slots
    // use 0 to 4094.
    if (peerCount > ENetProtocolLimits::kMaximumPeerId)
        return nullptr;

    ENetSocketHandle socket = ENetSocket::Create(ENetSocketType::Datagram);
    if (socket == kENetSocketNull)
        return nullptr;
    // Serve IPv4 as mapped addresses; a system that refuses keeps its default.
    ENetSocket::SetOption(socket, ENetSocketOption::IPv6Only, 0);
    if (address != nullptr && ENetSocket::Bind(socket, address) < 0)
    {
        ENetSocket::Destroy(socket);
        return nullptr;
    }
    ENetSocket::SetOption(socket, ENetSocketOption::NonBlock, 1);
    ENetSocket::SetOption(socket, ENetSocketOption::Broadcast, 1);
    ENetSocket::SetOption(socket, ENetSocketOption::ReceiveBuffer, ENetHostDefaults::kReceiveBufferSize);
    ENetSocket::SetOption(socket, ENetSocketOption::SendBuffer, ENetHostDefaults::kSendBufferSize);

    auto* host = new ENetHost();
    host->socket = socket;
    // Reading the address back gives the port the system chose when port 0 was asked for.
    if (address != nullptr && ENetSocket::GetAddress(socket, &host->address) < 0)
        host->address = *address;
    if (channelLimit == 0 || channelLimit > ENetProtocolLimits::kMaximumChannelCount)
        channelLimit = ENetProtocolLimits::kMaximumChannelCount;

    host->randomSeed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host)) + ENet::RandomSeed();
    host->randomSeed = (host->randomSeed << 16) | (host->randomSeed >> 16);
    // The ledger's hash seed is drawn from Random, so randomSeed has to be set first.
    host->connectLedger = ENetConnectLedger(host->Random());
    host->channelLimit = channelLimit;
    host->incomingBandwidth = incomingBandwidth;
    host->outgoingBandwidth = outgoingBandwidth;
    host->peerCount = peerCount;
    host->peers = std::make_unique<ENetPeer[]>(peerCount);
    for (size_t i = 0; i < peerCount; ++i)
    {
        ENetPeer& peer = host->peers[i];
        peer.host = host;
        peer.incomingPeerID = static_cast<uint16_t>(i);
        peer.outgoingSessionID = 0xFF;
        peer.incomingSessionID = 0xFF;
        peer.Reset();
    }
    return host;
}

void ENetHost::Destroy(ENetHost* host)
{
    if (host == nullptr)
        return;
    ENetSocket::Destroy(host->socket);
    for (size_t i = 0; i < host->peerCount; ++i)
        host->peers[i].Reset();
    delete host;
}

uint32_t ENetHost::Random()
{
    // A mulberry32 step: the state moves on by a fixed odd number, so it takes all 2^32 values
    // before it repeats.
    uint32_t n = (randomSeed += 0x6D2B79F5U);
    n = (n ^ (n >> 15)) * (n | 1U);
    n ^= n + (n ^ (n >> 7)) * (n | 61U);
    return n ^ (n >> 14);
}

// Claims the first disconnected slot, or returns null when there is none. The connect command is
// only queued here; it leaves with the next Service or Flush, and the outcome arrives later as an
// event.
ENetPeer* ENetHost::Connect(const ENetAddress& remote, size_t channelCount, uint32_t data)
{
    channelCount = std::clamp<size_t>(channelCount, ENetProtocolLimits::kMinimumChannelCount,
                                      ENetProtocolLimits::kMaximumChannelCount);
    ENetPeer* peer = nullptr;
    for (size_t i = 0; i < peerCount && peer == nullptr; ++i)
    {
        if (peers[i].state == ENET_PEER_STATE_DISCONNECTED)
            peer = &peers[i];
    }
    if (peer == nullptr)
        return nullptr;

    peer->channels.clear();
    peer->channels.resize(channelCount);
    peer->state = ENET_PEER_STATE_CONNECTING;
    peer->address = remote;
    peer->connectID = Random();
    peer->mtu = mtu;
    if (outgoingBandwidth == 0)
        peer->windowSize = ENetProtocolLimits::kMaximumWindowSize;
    else
        peer->windowSize = ENetProtocolLimits::ClampWindowSize(outgoingBandwidth / ENetPeerDefaults::kWindowSizeScale *
                                                               ENetProtocolLimits::kMinimumWindowSize);

    ENetConnectFields fields = peer->AnnouncedFields(peer->windowSize);
    fields.incomingSessionID = peer->incomingSessionID;
    fields.outgoingSessionID = peer->outgoingSessionID;
    ENetProtocol command;
    command.SetHeader(ENET_PROTOCOL_COMMAND_CONNECT | kENetCommandFlagAcknowledge, 0xFF);
    fields.Write(command);
    command.Set32(ENetField::kConnectData, data);
    peer->QueueOutgoingCommand(command, nullptr, 0, 0);
    return peer;
}

void ENetHost::Broadcast(uint8_t channelID, ENetPacket* packet)
{
    for (size_t i = 0; i < peerCount; ++i)
    {
        if (peers[i].state == ENET_PEER_STATE_CONNECTED)
            peers[i].Send(channelID, packet);
    }
    // With no reference taken, no peer holds the packet and nobody else would free it. The caller
    // therefore gives the packet up in either case.
    if (packet->referenceCount == 0)
        ENetPacket::Destroy(packet);
}

// Sends what is queued without checking time-outs, receiving or filling an event.
void ENetHost::Flush()
{
    serviceTime = ENet::TimeGet();
    SendOutgoingCommands(nullptr, false);
}

// Hands out an event that is already queued, without touching the socket.
int ENetHost::CheckEvents(ENetEvent* event)
{
    if (event == nullptr)
        return -1;
    *event = ENetEvent();
    return DispatchIncomingCommands(event);
}

int ENetHost::Service(ENetEvent* event, uint32_t timeoutMs)
{
    if (event != nullptr)
    {
        *event = ENetEvent();
        // Events left over from an earlier pass go out before any socket work.
        if (int result = DispatchIncomingCommands(event); result != 0)
            return result;
    }

    serviceTime = ENet::TimeGet();
    // The sum may wrap past 32 bits; the comparisons below allow for that.
    uint32_t timeout = serviceTime + timeoutMs;
    uint32_t waitCondition = 0;
    do
    {
        if (ENet::TimeDifference(serviceTime, bandwidthThrottleEpoch) >= ENetHostDefaults::kBandwidthThrottleInterval)
            BandwidthThrottle();

        if (int result = SendOutgoingCommands(event, true); result != 0)
            return result;
        if (int result = ReceiveIncomingCommands(event); result != 0)
            return result;
        // The second send carries what receiving has just queued, so that replies do not sit
        // through the wait below.
        if (int result = SendOutgoingCommands(event, true); result != 0)
            return result;
        if (event != nullptr)
        {
            if (int result = DispatchIncomingCommands(event); result != 0)
                return result;
        }
        // With a timeoutMs of 0 the pass ends here, after one round and without waiting.
        if (ENet::TimeGreaterEqual(serviceTime, timeout))
            return 0;

        do
        {
            serviceTime = ENet::TimeGet();
            if (ENet::TimeGreaterEqual(serviceTime, timeout))
                return 0;
            waitCondition = kENetSocketWaitReceive | kENetSocketWaitInterrupt;
            // An interrupted wait is resumed for the remaining time only: of 100 ms, interrupted
            // after 30, it waits another 70.
            if (ENetSocket::Wait(socket, &waitCondition, ENet::TimeDifference(timeout, serviceTime)) != 0)
                return -1;
        } while (waitCondition & kENetSocketWaitInterrupt);

        serviceTime = ENet::TimeGet();
    } while (waitCondition & kENetSocketWaitReceive);
    return 0;
}

int ENetHost::DispatchIncomingCommands(ENetEvent* event)
{
    while (!dispatchQueue.empty())
    {
        ENetPeer& peer = *dispatchQueue.front();
        dispatchQueue.pop_front();
        // Cleared together with the removal from the queue, so that the flag matches the peer's
        // place in it and QueueDispatch below can add it again.
        peer.needsDispatch = false;

        switch (peer.state)
        {
        case ENET_PEER_STATE_CONNECTION_PENDING:
        case ENET_PEER_STATE_CONNECTION_SUCCEEDED:
            ChangeState(peer, ENET_PEER_STATE_CONNECTED);
            event->type = ENET_EVENT_TYPE_CONNECT;
            event->peer = &peer;
            event->data = peer.eventData;
            return 1;

        case ENET_PEER_STATE_ZOMBIE:
            recalculateBandwidthLimits = true;
            event->type = ENET_EVENT_TYPE_DISCONNECT;
            event->peer = &peer;
            // The reason is copied before Reset; the receiver gets a peer that has already been
            // reset and has to read the reason from the event.
            event->data = peer.eventData;
            peer.Reset();
            return 1;

        case ENET_PEER_STATE_CONNECTED:
            if (peer.dispatchedCommands.empty())
                continue;
            event->packet = peer.Receive(&event->channelID);
            if (event->packet == nullptr)
                continue;
            event->type = ENET_EVENT_TYPE_RECEIVE;
            event->peer = &peer;
            // One packet goes out per turn, so a peer with more waiting is queued again; otherwise
            // the rest would stay until something else queued it.
            if (!peer.dispatchedCommands.empty())
                peer.QueueDispatch();
            return 1;

        // A peer whose state has nothing to report just leaves the queue, and the search goes on
        // with the next one.
        default:
            break;
        }
    }
    return 0;
}

void ENetHost::BandwidthThrottle()
{
    // The server runs without bandwidth limits (0 and 0); with them unset the
    // throttle has nothing to share out, and only its epoch moves on.
    bandwidthThrottleEpoch = serviceTime;
    recalculateBandwidthLimits = false;
}

// The peer's hook runs before the new state is stored, so it still sees the old one.
void ENetHost::ChangeState(ENetPeer& peer, ENetPeerState newState)
{
    if (newState == ENET_PEER_STATE_CONNECTED || newState == ENET_PEER_STATE_DISCONNECT_LATER)
        peer.OnConnect();
    else
        peer.OnDisconnect();
    peer.state = newState;
}

// Queues the peer as well, so that a later dispatch turns the new state into an event.
void ENetHost::DispatchState(ENetPeer& peer, ENetPeerState newState)
{
    ChangeState(peer, newState);
    peer.QueueDispatch();
}
