// NetWorker: the network's worker thread, the only user of the ENet host. Each
// pass it carries out the queued kicks and sends, services the socket once and
// hands what arrived to the main thread through three lock-free queues.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <oneapi/tbb/concurrent_queue.h>

#include "core/NetStats.h"
#include "net/NetQueueItems.h"

class ENetHost;
class NetRelay;
class NetSendQueue;
struct ENetEvent;
struct ENetPeer;

// The settings the worker reads once, when the network is created.
struct NetWorkerSettings
{
    std::string hostAddress;
    uint16_t port = 0;
    size_t peerCount = 0;
    uint16_t relayPort = 0;
};

class NetWorker
{
public:
    static constexpr size_t MaxIncomingPacket = 33554432;
    static constexpr size_t LastReceiveEntries = 4096;
    static constexpr uint32_t NoPing = 4294967295u;
    static constexpr uint32_t DisconnectKicked = 2;
    static constexpr uint32_t DisconnectRestart = 4;

    // Starts the thread; what it fails at is only logged.
    NetWorker(const NetWorkerSettings& settings, NetRelay& relay, NetSendQueue& sends);
    // Stops and joins the thread; events still queued are discarded.
    ~NetWorker();
    NetWorker(const NetWorker&) = delete;
    NetWorker& operator=(const NetWorker&) = delete;

    // Before destruction: the peers are then told 4 (restart) instead of 2.
    void SetRestarting(bool restarting);

    // Main thread.
    bool TakeConnect(ConnectEvent& event);
    bool TakeDisconnect(DisconnectEvent& event);
    bool TakeIncoming(IncomingPacket& in);

    // Any thread. The outgoing queue's length is not the worker's: the
    // snapshot leaves it 0.
    NetStats GetStats() const;
    uint32_t GetPing(uint16_t peerId) const;
    uint32_t GetLastReceiveTime(uint16_t peerId) const;

private:
    struct PeerEntry
    {
        ENetPeer* peer = nullptr;
        ConnectionSerial serial = 0;
    };

    void Run();
    bool StartTransport();
    void StopTransport();
    void HandleKicks();
    // True when a packet went to the transport.
    bool HandleSends();
    // A peer that takes its data too slowly is let go before it holds more
    // than the transport allows; the others do not wait for it.
    void DisconnectSlowPeers();
    void HandleEvents();
    void HandleEvent(const ENetEvent& event);
    void OnReceive(uint16_t peerId, ENetPacket* packet);
    void OnDisconnect(uint16_t peerId, uint32_t data);
    void OnConnect(ENetPeer& peer);
    void RefreshLastReceive();
    void UpdateStats();
    // Hands a packet to the transport at once, bypassing the outgoing queue;
    // only this thread may, since it alone touches the host.
    void SendImmediately(uint16_t peerId, ENetPacket* packet);

    const NetWorkerSettings settings;
    NetRelay& relay;
    NetSendQueue& sends;

    std::atomic<bool> stop{false};
    std::atomic<bool> restarting{false};

    std::atomic<uint64_t> sentPackets{0};
    std::atomic<uint64_t> sentBytes{0};
    std::atomic<uint64_t> receivedPackets{0};
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<uint64_t> droppedNoPeer{0};
    std::atomic<uint64_t> sendErrors{0};
    std::atomic<uint64_t> oversized{0};
    std::atomic<int64_t> incomingQueued{0};
    std::atomic<uint32_t> peakRoundTripMs{0};
    std::atomic<uint32_t> worstPacketLossPercent{0};

    mutable std::mutex pingMutex;
    std::unordered_map<uint16_t, uint32_t> pings;
    std::array<std::atomic<uint32_t>, LastReceiveEntries> lastReceive{};

    // This thread only.
    ENetHost* host = nullptr;
    std::unordered_map<uint16_t, PeerEntry> peers;
    ConnectionSerial lastSerial = 0;
    int64_t lastStatsMs = 0;
    bool firstStats = true;

    tbb::concurrent_queue<ConnectEvent> connects;
    tbb::concurrent_queue<DisconnectEvent> disconnects;
    tbb::concurrent_queue<IncomingPacket> incoming;

    // Last: it starts once everything it uses exists.
    std::thread thread;
};
