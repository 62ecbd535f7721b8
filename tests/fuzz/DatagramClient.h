// DatagramClient: a hand-made ENet client on a datagram socket of its own, with
// just enough of the protocol to connect to a host; after that it sends
// whatever bytes it is given, as they are or with its own peer word patched in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/enet/ENetAddress.h"
#include "net/enet/ENetSocket.h"

class DatagramClient
{
public:
    // `index` is the peer id the host is to use for this client.
    DatagramClient(const ENetAddress& host, uint16_t index);
    ~DatagramClient();
    DatagramClient(const DatagramClient&) = delete;
    DatagramClient& operator=(const DatagramClient&) = delete;

    bool Open();
    void SendConnect();
    // Reads the host's answer to the connect and acknowledges it; false when
    // none came within the time-out.
    bool AcknowledgeVerify(uint32_t timeoutMs);
    // With `patch`, the peer id and session bits of the first two bytes become
    // this client's, the header flags stay as given.
    void Send(const uint8_t* data, size_t size, bool patch);
    // Discards what the host sent, so that its socket never fills.
    void Drain();

private:
    bool SendBytes(const std::vector<uint8_t>& bytes);
    bool ReadVerify(const uint8_t* data, size_t size);

    ENetAddress host;
    uint16_t index;
    ENetSocketHandle socket = kENetSocketNull;
    // The peer word the host expects: its id for this client and the session.
    uint16_t peerWord = 0;
    uint16_t verifySequence = 0;
    uint16_t verifySentTime = 0;
};
