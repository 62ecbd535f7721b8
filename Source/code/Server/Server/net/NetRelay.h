// NetRelay: the UDP relay for the clients' peer-to-peer game traffic. Each
// client registers its address under its client id (netID) with the token of
// its welcome packet; the receive thread then forwards data datagrams between
// registered clients by itself.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/NetStats.h"

struct Endpoint;

struct RelaySlot
{
    sockaddr_storage endpoint{};
    socklen_t endpointLength = 0;
    uint64_t token = 0;
    bool open = false;
    bool registered = false;
    // Written by the receive thread while forwarders hold the read lock.
    std::atomic<int64_t> lastSeen{0};
};

class NetRelay
{
public:
    static constexpr size_t SlotCount = 512;
    static constexpr size_t MaxDatagram = 1032;
    static constexpr int64_t SilenceLimitMs = 30000;

    NetRelay() = default;
    ~NetRelay();
    NetRelay(const NetRelay&) = delete;
    NetRelay& operator=(const NetRelay&) = delete;

    bool Start(const Endpoint& endpoint, uint16_t port);
    void Stop();

    // The new token, never 0; 0 when the netID is out of range.
    uint64_t OpenSlot(uint32_t netId);
    void ReleaseSlot(uint32_t netId);
    bool IsBound(uint32_t netId) const;
    RelayStats GetStats() const;

    static std::string FormatEndpoint(const sockaddr* address, socklen_t length);

    std::atomic<bool> running{false};
    std::atomic<uint16_t> port{0};

private:
    void ReceiveLoop();
    void Register(const uint8_t* datagram, size_t length, const sockaddr_storage& sender, socklen_t senderLength);
    void Forward(const uint8_t* datagram, size_t length, const sockaddr_storage& sender, socklen_t senderLength);
    void ForgetSilent();
    void SendAcknowledgement(uint16_t netId, const sockaddr_storage& sender, socklen_t senderLength);

    int socket = -1;
    std::array<RelaySlot, SlotCount> slots;
    std::atomic<uint64_t> relayed{0};
    std::atomic<uint64_t> noTarget{0};
    std::atomic<uint64_t> badToken{0};
    std::atomic<uint64_t> badSource{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> sendErrors{0};
    mutable std::shared_mutex slotLock;
    std::thread receiveThread;
};

namespace RelayToken
{
// Uniform over 1 to 2^64 - 1, from the operating system's cryptographic
// source: a seeded generator could be rebuilt from tokens that clients see.
uint64_t Draw();
}
