/*
 * Copies outgoing data into ENet packets and passes them, along with kicks, through concurrent
 * queues to the consumer that does the sending. Each targeted item takes its peer's serial at
 * queue time, so the consumer can drop it if the slot has changed hands since. A queued packet
 * belongs to the queue until TakeOutgoing hands it over; the destructor frees what is left.
 */
#include "net/NetSendQueue.h"

#include <algorithm>

#include "net/enet/ENetPacket.h"

NetSendQueue::~NetSendQueue()
{
    OutgoingPacket out;
    while (outgoing.try_pop(out))
        ENetPacket::Destroy(out.packet);
}

void NetSendQueue::Send(uint16_t peerId, const uint8_t* data, size_t length, bool reliable)
{
    if (closed)
        return;
    ENetPacket* packet = ENetPacket::Create(data, length, reliable ? uint32_t{ENET_PACKET_FLAG_RELIABLE} : 0u);
    if (packet == nullptr)
        return;
    outgoing.push({0, peerId, packet, false, GetConnection(peerId)});
    ++outgoingQueued;
}

void NetSendQueue::Broadcast(const uint8_t* data, size_t length, bool reliable)
{
    if (closed)
        return;
    ENetPacket* packet = ENetPacket::Create(data, length, reliable ? uint32_t{ENET_PACKET_FLAG_RELIABLE} : 0u);
    if (packet == nullptr)
        return;
    // Peer id and serial are only placeholders in a broadcast.
    outgoing.push({0, 0, packet, true, 0});
    ++outgoingQueued;
}

void NetSendQueue::QueueKick(uint16_t peerId, const std::string& reason)
{
    if (closed || peerId >= PeerEntries)
        return;
    kicks.push({0, peerId, reason, GetConnection(peerId)});
}

void NetSendQueue::SetConnection(uint16_t peerId, ConnectionSerial serial)
{
    if (peerId < PeerEntries)
        connections[peerId] = serial;
}

ConnectionSerial NetSendQueue::GetConnection(uint16_t peerId) const
{
    return peerId < PeerEntries ? connections[peerId].load() : 0;
}

bool NetSendQueue::TakeKick(KickRequest& kick)
{
    return kicks.try_pop(kick);
}

bool NetSendQueue::TakeOutgoing(OutgoingPacket& out)
{
    if (!outgoing.try_pop(out))
        return false;
    --outgoingQueued;
    return true;
}

void NetSendQueue::Close()
{
    closed = true;
}

int64_t NetSendQueue::Queued() const
{
    // Packets are pushed before they are counted, so a quick TakeOutgoing can bring the count to
    // -1 for a moment.
    return std::max<int64_t>(0, outgoingQueued);
}
