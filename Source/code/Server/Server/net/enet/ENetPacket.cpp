// ENetPacket: creation and destruction through the transport's allocation hooks.
#include "net/enet/ENetPacket.h"

#include <cstring>
#include <new>

#include "net/enet/ENet.h"

ENetPacket* ENetPacket::CreateUnfilled(size_t dataLength, uint32_t flags)
{
    void* memory = ENet::Malloc(sizeof(ENetPacket));
    if (memory == nullptr)
        return nullptr;
    auto* packet = new (memory) ENetPacket();
    if (dataLength > 0 && !(flags & ENET_PACKET_FLAG_NO_ALLOCATE))
    {
        packet->data = static_cast<uint8_t*>(ENet::Malloc(dataLength));
        if (packet->data == nullptr)
        {
            ENet::Free(packet);
            return nullptr;
        }
    }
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
    if (!(packet->flags & ENET_PACKET_FLAG_NO_ALLOCATE) && packet->data != nullptr)
        ENet::Free(packet->data);
    packet->~ENetPacket();
    ENet::Free(packet);
}
