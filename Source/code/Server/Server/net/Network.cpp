#include "net/Network.h"

#include <algorithm>

#include "core/Server.h"
#include "net/ClientManager.h"
#include "net/NetPacket.h"
#include "net/enet/ENetPacket.h"

namespace
{
NetWorkerSettings ReadWorkerSettings()
{
    const Settings& settings = *ServerInstance->settings;
    NetWorkerSettings values;
    values.hostAddress = settings.Get<std::string>("hostaddress");
    values.port = static_cast<uint16_t>(settings.Get<int>("port"));
    values.peerCount = static_cast<size_t>(std::max(0, settings.Get<int>("maxplayers")));
    values.relayPort = static_cast<uint16_t>(settings.Get<int>("relayport"));
    return values;
}
}

Network::Network() : worker(ReadWorkerSettings(), relay, sends)
{
}

Network::~Network()
{
    for (IncomingPacket& in : held)
        ENetPacket::Destroy(in.packet);
}

void Network::Send(uint16_t peerId, const uint8_t* data, size_t length, bool reliable)
{
    sends.Send(peerId, data, length, reliable);
}

void Network::Broadcast(const uint8_t* data, size_t length, bool reliable)
{
    sends.Broadcast(data, length, reliable);
}

void Network::QueueKick(uint16_t peerId, const std::string& reason)
{
    sends.QueueKick(peerId, reason);
}

void Network::SetRestarting(bool restarting)
{
    worker.SetRestarting(restarting);
}

NetStats Network::GetStats() const
{
    NetStats stats = worker.GetStats();
    stats.outgoingQueued = sends.Queued();
    return stats;
}

uint32_t Network::GetPing(uint16_t peerId) const
{
    return worker.GetPing(peerId);
}

uint32_t Network::GetLastReceiveTime(uint16_t peerId) const
{
    return worker.GetLastReceiveTime(peerId);
}

// Packets, then disconnections, then connections; each connection's own
// events still take effect in the order the worker saw them: its connection,
// its packets, its disconnection. A connection's serial tells the three
// queues' items apart where a peer slot was reused.
void Network::Process()
{
    ProcessIncoming();
    ProcessDisconnections();
    ProcessConnections();
    DropHeld();
}

void Network::ProcessIncoming()
{
    IncomingPacket in;
    while (worker.TakeIncoming(in))
        Deliver(in);
}

void Network::Deliver(IncomingPacket& in)
{
    ConnectionSerial known = sends.GetConnection(in.peerId);
    // The worker queued this packet's connection before it: that connection
    // waits in the connect queue of this same pass.
    if (in.serial > known)
    {
        held.push_back(in);
        return;
    }
    // A packet of an earlier connection on this peer finds no client, as one
    // of a connection that got none.
    Client* client = in.serial == known ? ServerInstance->clientManager->FindByPeer(in.peerId) : nullptr;
    NetPacket::Process(in.packet, client);
    ENetPacket::Destroy(in.packet);
}

void Network::DeliverHeld(ConnectionSerial serial)
{
    if (held.empty())
        return;
    auto first = std::stable_partition(held.begin(), held.end(),
                                       [serial](const IncomingPacket& in) { return in.serial != serial; });
    std::vector<IncomingPacket> ready(first, held.end());
    held.erase(first, held.end());
    for (IncomingPacket& in : ready)
        Deliver(in);
}

// Every held packet's connection was in the connect queue that this pass
// drained; one still held would wait for nothing.
void Network::DropHeld()
{
    for (IncomingPacket& in : held)
    {
        NetPacket::Process(in.packet, nullptr);
        ENetPacket::Destroy(in.packet);
    }
    held.clear();
}

void Network::ProcessDisconnections()
{
    ClientManager& clients = *ServerInstance->clientManager;
    DisconnectEvent event;
    while (worker.TakeDisconnect(event))
    {
        ConnectionSerial known = sends.GetConnection(event.peerId);
        // The worker queues a connection before its disconnection, so this
        // connection waits in the connect queue of this same pass.
        if (event.serial > known)
        {
            vanished.insert(event.serial);
            continue;
        }
        if (event.serial < known)
            continue;
        // The connection's last packets were queued before its disconnection.
        ProcessIncoming();
        if (Client* client = clients.FindByPeer(event.peerId))
            lifecycle.Leave(*client, event.data);
    }
}

void Network::ProcessConnections()
{
    ClientManager& clients = *ServerInstance->clientManager;
    ConnectEvent event;
    while (worker.TakeConnect(event))
    {
        // A new connection on a peer that still has a client: the old one's
        // disconnection was queued before this connection, after this pass
        // drained the disconnect queue.
        if (clients.FindByPeer(event.peerId) != nullptr)
            ProcessDisconnections();
        // A connection already gone is not surfaced: its packets, held or
        // still queued, find no client.
        sends.SetConnection(event.peerId, event.serial);
        if (vanished.erase(event.serial) == 0)
            lifecycle.Arrive(event);
        DeliverHeld(event.serial);
    }
}

namespace NetPacket
{
void Queue(uint16_t peerId, const msgpack::sbuffer& bytes, bool reliable)
{
    if (ServerInstance == nullptr || !ServerInstance->network)
        return;
    ServerInstance->network->Send(peerId, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reliable);
}

void QueueBroadcast(const msgpack::sbuffer& bytes, bool reliable)
{
    if (ServerInstance == nullptr || !ServerInstance->network)
        return;
    ServerInstance->network->Broadcast(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reliable);
}
}
