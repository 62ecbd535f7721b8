// The records that cross between the network worker and the other threads,
// one per queue. Each item owns its packet until the receiving side hands it
// on or destroys it.
#pragma once

#include <cstdint>
#include <string>

struct ENetPacket;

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
