// NetSendQueue: the packets and kicks that any thread queues for the network
// worker, each tagged with the connection the main thread knows on its peer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <oneapi/tbb/concurrent_queue.h>

#include "net/NetQueueItems.h"

class NetSendQueue
{
public:
    // Peer ids the connection table covers; the host has at most 100 peers.
    static constexpr size_t PeerEntries = 4096;

    NetSendQueue() = default;
    ~NetSendQueue();
    NetSendQueue(const NetSendQueue&) = delete;
    NetSendQueue& operator=(const NetSendQueue&) = delete;

    // Any thread. The transport copies the bytes.
    void Send(uint16_t peerId, const uint8_t* data, size_t length, bool reliable);
    void Broadcast(const uint8_t* data, size_t length, bool reliable);
    // Main thread: disconnects the peer's current connection with data 2,
    // after a Kick packet when the reason is not empty.
    void QueueKick(uint16_t peerId, const std::string& reason);

    // Main thread: the connection that later sends and kicks to the peer are
    // meant for.
    void SetConnection(uint16_t peerId, ConnectionSerial serial);
    ConnectionSerial GetConnection(uint16_t peerId) const;

    // Worker.
    bool TakeKick(KickRequest& kick);
    bool TakeOutgoing(OutgoingPacket& out);
    // The worker ended without a transport: nothing queued from now on would
    // ever leave, so it is dropped at once instead of piling up.
    void Close();
    bool IsClosed() const { return closed; }

    int64_t Queued() const;

private:
    std::atomic<bool> closed{false};
    std::atomic<int64_t> outgoingQueued{0};
    std::array<std::atomic<ConnectionSerial>, PeerEntries> connections{};
    tbb::concurrent_queue<KickRequest> kicks;
    tbb::concurrent_queue<OutgoingPacket> outgoing;
};
