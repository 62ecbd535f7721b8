// ENetSocket: the socket calls of the transport. Every socket is an IPv6 socket;
// nothing above this layer makes a system socket call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/enet/ENetAddress.h"

using ENetSocketHandle = int;
constexpr ENetSocketHandle kENetSocketNull = -1;

enum class ENetSocketType
{
    Stream = 1,
    Datagram = 2,
};

enum class ENetSocketOption
{
    NonBlock = 1,
    Broadcast = 2,
    ReceiveBuffer = 3,
    SendBuffer = 4,
    ReuseAddress = 5,
    ReceiveTimeout = 6,
    SendTimeout = 7,
    Error = 8,
    NoDelay = 9,
    TimeToLive = 10,
    IPv6Only = 11,
};

enum class ENetSocketShutdown
{
    Read = 0,
    Write = 1,
    ReadWrite = 2,
};

// Wait conditions, combined as bits.
constexpr uint32_t kENetSocketWaitNone = 0;
constexpr uint32_t kENetSocketWaitSend = 1;
constexpr uint32_t kENetSocketWaitReceive = 2;
constexpr uint32_t kENetSocketWaitInterrupt = 4;

struct ENetBuffer
{
    const void* data = nullptr;
    size_t dataLength = 0;
};

namespace ENetSocket
{
ENetSocketHandle Create(ENetSocketType type);
// With no address: the IPv6 wildcard and port 0.
int Bind(ENetSocketHandle socket, const ENetAddress* address);
int GetAddress(ENetSocketHandle socket, ENetAddress* address);
int Listen(ENetSocketHandle socket, int backlog);
int SetOption(ENetSocketHandle socket, ENetSocketOption option, int value);
int GetOption(ENetSocketHandle socket, ENetSocketOption option, int* value);
int Connect(ENetSocketHandle socket, const ENetAddress* address);
ENetSocketHandle Accept(ENetSocketHandle socket, ENetAddress* address);
int Shutdown(ENetSocketHandle socket, ENetSocketShutdown how);
void Destroy(ENetSocketHandle socket);
// Bytes sent, 0 when the socket would block, -1 on any other error.
int Send(ENetSocketHandle socket, const ENetAddress* address, const ENetBuffer* buffers, size_t bufferCount);
// Length received, 0 when nothing waits, -2 when interrupted or too long for the
// system, -1 on any other error. A datagram longer than the buffer is cut to it.
int Receive(ENetSocketHandle socket, ENetAddress* address, void* buffer, size_t bufferLength);
// Up to `count` waiting datagrams in one call, datagram i into the buffer at
// `buffers` + i * `bufferLength`, cut to it, with its length and sender. The
// number received, 0 when nothing waits, -2 when interrupted, -1 on any other
// error. Fewer than asked means the socket held no more at the time.
int ReceiveBatch(ENetSocketHandle socket, ENetAddress* addresses, uint8_t* buffers, size_t bufferLength,
                 size_t* lengths, size_t count);
// `condition` in: the conditions to wait for; out: the ones that happened.
int Wait(ENetSocketHandle socket, uint32_t* condition, uint32_t timeoutMs);
}
