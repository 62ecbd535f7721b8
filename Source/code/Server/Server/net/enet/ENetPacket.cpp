// ENetPacket: creation and destruction through the transport's allocation hooks.
#include "net/enet/ENetPacket.h"

#include <cstring>
#include <new>

#include "net/enet/ENet.h"

ENetPacket* ENetPacket::Create(const void* data, size_t dataLength, uint32_t flags)
{
    void* memory = ENet::Malloc(sizeof(ENetPacket));
    if (memory == nullptr)
        return nullptr;
    auto* packet = new (memory) ENetPacket();
    if (flags & ENET_PACKET_FLAG_NO_ALLOCATE)
        packet->data = static_cast<uint8_t*>(const_cast<void*>(data));
    else if (dataLength > 0)
    {
        packet->data = static_cast<uint8_t*>(ENet::Malloc(dataLength));
        if (packet->data == nullptr)
        {
            ENet::Free(packet);
            return nullptr;
        }
        if (data != nullptr)
            std::memcpy(packet->data, data, dataLength);
        else
            std::memset(packet->data, 0, dataLength);
    }
    packet->flags = flags;
    packet->dataLength = dataLength;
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
