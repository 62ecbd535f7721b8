// Network: the game transport. One worker thread is the only user of the ENet
// host; it meets the main thread in five lock-free queues, atomic counters, a
// table of last-receive times and a mutex-guarded table of round-trip times.
// Once per tick the main thread drains what arrived in Network::Process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <oneapi/tbb/concurrent_queue.h>

#include "net/NetRelay.h"

class Client;
class ENetHost;
struct ENetPacket;
struct ENetPeer;

struct NetStats
{
    uint64_t sentPackets = 0;
    uint64_t sentBytes = 0;
    uint64_t receivedPackets = 0;
    uint64_t receivedBytes = 0;
    uint64_t droppedNoPeer = 0;
    uint64_t sendErrors = 0;
    uint64_t oversized = 0;
    int64_t outgoingQueued = 0;
    int64_t incomingQueued = 0;
    uint32_t peakRoundTripMs = 0;
    uint32_t worstPacketLossPercent = 0;
};

// Every connection gets a serial, carried by its events, sends and kicks, so
// that nothing meant for an old connection reaches a new peer on the reused
// slot. 0 is no connection.
using ConnectionSerial = uint64_t;

struct KickRequest
{
    int32_t kind = 0;
    uint16_t peerId = 0;
    std::string reason;
    ConnectionSerial serial = 0;
};

struct OutgoingPacket
{
    uint8_t channel = 0;
    uint16_t peerId = 0;
    ENetPacket* packet = nullptr;
    bool broadcast = false;
    ConnectionSerial serial = 0;
};

struct ConnectEvent
{
    uint16_t peerId = 0;
    std::string ip;
    ConnectionSerial serial = 0;
};

struct DisconnectEvent
{
    uint16_t peerId = 0;
    uint32_t data = 0;
    ConnectionSerial serial = 0;
};

struct IncomingPacket
{
    uint16_t peerId = 0;
    ENetPacket* packet = nullptr;
};

class Network
{
public:
    static constexpr size_t MaxIncomingPacket = 33554432;
    static constexpr size_t LastReceiveEntries = 4096;
    static constexpr uint32_t NoPing = 4294967295u;
    static constexpr uint32_t DisconnectKicked = 2;
    static constexpr uint32_t DisconnectRestart = 4;

    Network();
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    void Process();

    // Any thread (immediate: the worker only). Dropped at once once the worker
    // has ended without a transport.
    void Send(uint16_t peerId, const uint8_t* data, size_t length, bool reliable, bool immediate, bool broadcast);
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
    struct PeerEntry
    {
        ENetPeer* peer = nullptr;
        ConnectionSerial serial = 0;
    };

    void WorkerLoop();
    bool StartTransport();
    void StopTransport();
    void HandleKicks();
    void HandleSends();
    void HandleEvents();
    void RefreshLastReceive();
    void UpdateStats();
    void SendNow(uint16_t peerId, ENetPacket* packet);

    void ProcessIncoming();
    void ProcessDisconnections();
    void ProcessConnections();
    void RemoveClient(Client& client, uint32_t data);
    void Welcome(Client& client);
    void RaisePlayerDisconnect(uint16_t id, const std::string& name, uint32_t data);

    std::atomic<bool> stop{false};
    std::atomic<bool> restarting{false};
    // Set when the worker ended without a transport: nothing will be sent.
    std::atomic<bool> transportDown{false};
    std::thread worker;

    std::atomic<uint64_t> sentPackets{0};
    std::atomic<uint64_t> sentBytes{0};
    std::atomic<uint64_t> receivedPackets{0};
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<uint64_t> droppedNoPeer{0};
    std::atomic<uint64_t> sendErrors{0};
    std::atomic<uint64_t> oversized{0};
    std::atomic<int64_t> outgoingQueued{0};
    std::atomic<int64_t> incomingQueued{0};
    std::atomic<uint32_t> peakRoundTripMs{0};
    std::atomic<uint32_t> worstPacketLossPercent{0};

    mutable std::mutex pingMutex;
    std::unordered_map<uint16_t, uint32_t> pings;
    std::array<std::atomic<uint32_t>, LastReceiveEntries> lastReceive{};

    // The settings, read once at construction.
    std::string hostAddress;
    uint16_t port = 0;
    size_t peerCount = 0;
    uint16_t relayPort = 0;

    // Worker only.
    ENetHost* host = nullptr;
    std::unordered_map<uint16_t, PeerEntry> peers;
    ConnectionSerial lastSerial = 0;
    int64_t lastStatsMs = 0;
    bool firstStats = true;

    // Main thread: the serial of the connection that it last saw on each peer,
    // and connections whose disconnection it saw before their connection.
    std::array<std::atomic<ConnectionSerial>, LastReceiveEntries> knownSerials{};
    std::unordered_set<ConnectionSerial> vanished;

    tbb::concurrent_queue<KickRequest> kicks;
    tbb::concurrent_queue<OutgoingPacket> outgoing;
    tbb::concurrent_queue<ConnectEvent> connects;
    tbb::concurrent_queue<DisconnectEvent> disconnects;
    tbb::concurrent_queue<IncomingPacket> incoming;
};
