/*
 * Passes sends, broadcasts and kicks into the shared send queue, and brings what the worker
 * received back into the game. Process drains packets first, then disconnections, then
 * connections. Serial numbers tell a peer's current connection from an earlier or later one, so a
 * late or early event never ends the wrong client. The two NetPacket functions at the end queue
 * serialized bytes through the global server instance.
 */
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
    // Cast straight to size_t, a negative maxplayers such as -1 would become a huge peer count; it
    // is raised to 0 first.
    values.peerCount = static_cast<size_t>(std::max(0, settings.Get<int>("maxplayers")));
    values.relayPort = static_cast<uint16_t>(settings.Get<int>("relayport"));
    return values;
}
}

// The worker's thread starts inside this constructor with references to relay and sends, so both
// must be declared before worker in the class.
Network::Network() : worker(ReadWorkerSettings(), relay, sends)
{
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
    // Read after the worker's snapshot, so the two need not describe the same moment.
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

void Network::Process()
{
    ProcessIncoming();
    ProcessDisconnections();
    ProcessConnections();
}

void Network::ProcessIncoming()
{
    IncomingPacket in;
    while (worker.TakeIncoming(in))
    {
        NetPacket::Process(in.packet, in.peerId);
        // The packet is destroyed as soon as its handler returns, so no handler may keep a pointer
        // into it.
        ENetPacket::Destroy(in.packet);
    }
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
            // With known at 5 and an event of 7, connection 7 is not registered yet; its serial is
            // kept so that ProcessConnections skips it.
            vanished.insert(event.serial);
            continue;
        }
        // The peer id already belongs to a newer connection, whose client must not be removed for
        // the old one.
        if (event.serial < known)
            continue;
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
        // Checked after the nested drain above, which may itself have just added this serial.
        // Erasing it uses the mark up, so the set does not grow.
        if (vanished.erase(event.serial) > 0)
            continue;
        sends.SetConnection(event.peerId, event.serial);
        lifecycle.Arrive(event);
    }
}

namespace NetPacket
{
// Without a server or network the bytes are silently dropped, so callers need no check of their
// own.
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
