// ENetPacket: a reference-counted block of bytes that a peer sends or receives.
// Created and destroyed on any thread, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum ENetPacketFlag : uint32_t
{
    ENET_PACKET_FLAG_RELIABLE = 1u << 0,
    ENET_PACKET_FLAG_UNSEQUENCED = 1u << 1,
    ENET_PACKET_FLAG_NO_ALLOCATE = 1u << 2,
    ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT = 1u << 3,
    ENET_PACKET_FLAG_SENT = 1u << 8,
};

struct ENetPacket;
using ENetPacketFreeCallback = void (*)(ENetPacket*);

struct ENetPacket
{
    size_t referenceCount = 0;
    uint32_t flags = 0;
    uint8_t* data = nullptr;
    size_t dataLength = 0;
    ENetPacketFreeCallback freeCallback = nullptr;
    void* userData = nullptr;

    // Copies `data` unless ENET_PACKET_FLAG_NO_ALLOCATE; with no data the bytes are
    // zero, so a packet assembled from pieces never shows old memory.
    static ENetPacket* Create(const void* data, size_t dataLength, uint32_t flags);
    // Bytes left unwritten, for a packet that its fragments fill: the system
    // commits the pages of a large block only as they are written.
    static ENetPacket* CreateUnfilled(size_t dataLength, uint32_t flags);
    static void Destroy(ENetPacket* packet);

    uint8_t* InlineData() { return reinterpret_cast<uint8_t*>(this + 1); }
};
