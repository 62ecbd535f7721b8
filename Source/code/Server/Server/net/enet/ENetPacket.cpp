// ENetPacket: creation and destruction through the transport's allocation hooks.
#include "net/enet/ENetPacket.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "net/enet/ENet.h"

// The bytes follow the packet in the same block: one allocation a packet.
ENetPacket* ENetPacket::CreateUnfilled(size_t dataLength, uint32_t flags)
{
    bool ownsData = dataLength > 0 && !(flags & ENET_PACKET_FLAG_NO_ALLOCATE);
    if (ownsData && dataLength > SIZE_MAX - sizeof(ENetPacket))
        return nullptr;
    void* memory = ENet::Malloc(sizeof(ENetPacket) + (ownsData ? dataLength : 0));
    if (memory == nullptr)
        return nullptr;
    auto* packet = new (memory) ENetPacket();
    if (ownsData)
        packet->data = packet->InlineData();
    packet->flags = flags;
    packet->dataLength = dataLength;
    return packet;
}

ENetPacket* ENetPacket::Create(const void* data, size_t dataLength, uint32_t flags)
{
    if (flags & ENET_PACKET_FLAG_NO_ALLOCATE)
    {
        ENetPacket* packet = CreateUnfilled(0, flags);
        if (packet != nullptr)
        {
            packet->data = static_cast<uint8_t*>(const_cast<void*>(data));
            packet->dataLength = dataLength;
        }
        return packet;
    }
    ENetPacket* packet = CreateUnfilled(dataLength, flags);
    if (packet == nullptr || dataLength == 0)
        return packet;
    if (data != nullptr)
        std::memcpy(packet->data, data, dataLength);
    else
        std::memset(packet->data, 0, dataLength);
    return packet;
}

void ENetPacket::Destroy(ENetPacket* packet)
{
    if (packet == nullptr)
        return;
    if (packet->freeCallback != nullptr)
        packet->freeCallback(packet);
    // Own bytes live in the packet's block; the bytes of a no-allocate packet are
    // the caller's.
    packet->~ENetPacket();
    ENet::Free(packet);
}
