// Network: the game transport, the component the rest of the server calls.
// It holds the relay, the send queue, the worker thread that alone uses the
// ENet host, and the life of clients; once per tick the main thread drains
// what the worker received in Network::Process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/NetStats.h"
#include "net/ClientLifecycle.h"
#include "net/NetQueueItems.h"
#include "net/NetRelay.h"
#include "net/NetSendQueue.h"
#include "net/NetWorker.h"

class Network
{
public:
    static constexpr size_t MaxIncomingPacket = NetWorker::MaxIncomingPacket;
    static constexpr uint32_t NoPing = NetWorker::NoPing;
    static constexpr uint32_t DisconnectKicked = NetWorker::DisconnectKicked;
    static constexpr uint32_t DisconnectRestart = NetWorker::DisconnectRestart;

    // Reads the settings once and starts the worker.
    Network();
    // Packets still held for their connection are destroyed unhandled.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Main thread, once per tick.
    void Process();

    // Any thread; dropped at once once the worker has ended without a
    // transport.
    void Send(uint16_t peerId, const uint8_t* data, size_t length, bool reliable);
    void Broadcast(const uint8_t* data, size_t length, bool reliable);
    // Whether the worker has ended without a transport.
    bool IsClosed() const { return sends.IsClosed(); }
    // Main thread: disconnects the peer's current connection with data 2,
    // after a Kick packet when the reason is not empty.
    void QueueKick(uint16_t peerId, const std::string& reason);
    // Before destruction: the peers are then told 4 (restart) instead of 2.
    void SetRestarting(bool restarting);

    NetStats GetStats() const;
    uint32_t GetPing(uint16_t peerId) const;
    uint32_t GetLastReceiveTime(uint16_t peerId) const;

    NetRelay relay;

private:
    void ProcessIncoming();
    void ProcessDisconnections();
    void ProcessConnections();
    void Deliver(IncomingPacket& in);
    void DeliverHeld(ConnectionSerial serial);
    void DropHeld();

    NetSendQueue sends;
    ClientLifecycle lifecycle{relay};
    // Main thread: connections whose disconnection it saw before their
    // connection, and packets that arrived before their connection did.
    std::unordered_set<ConnectionSerial> vanished;
    std::vector<IncomingPacket> held;
    // Last, so that its thread ends before what it uses goes away.
    NetWorker worker;
};
