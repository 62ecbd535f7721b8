/*
 * Builds and reads ENet datagrams by hand to take one client through the handshake. Open must come
 * first, then SendConnect, then AcknowledgeVerify once the host has been serviced. That last step
 * stores the peer word, which Send can patch into later datagrams. All sending ends in SendBytes,
 * and numbers go out in network byte order.
 */
#include "DatagramClient.h"

#include "net/enet/ENetProtocol.h"

namespace
{
// High byte first: 0x1234 is appended as 0x12, 0x34.
void Put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    Put16(out, static_cast<uint16_t>(value >> 16));
    Put16(out, static_cast<uint16_t>(value));
}

uint16_t Get16(const uint8_t* data)
{
    return static_cast<uint16_t>((data[0] << 8) | data[1]);
}

// The header of a datagram from this client before the host has given it an id.
std::vector<uint8_t> Header(uint16_t peerWord, uint16_t sentTime)
{
    std::vector<uint8_t> out;
    // The flag tells the host that a sent time follows, so the two must be written together.
    Put16(out, peerWord | kENetHeaderFlagSentTime);
    Put16(out, sentTime);
    return out;
}
}

DatagramClient::DatagramClient(const ENetAddress& host, uint16_t index) : host(host), index(index) {}

DatagramClient::~DatagramClient()
{
    // The handle is null when Open was not called or could not create a socket. A socket whose
    // bind failed is still released here.
    if (socket != kENetSocketNull)
        ENetSocket::Destroy(socket);
}

bool DatagramClient::Open()
{
    socket = ENetSocket::Create(ENetSocketType::Datagram);
    if (socket == kENetSocketNull)
        return false;
    ENetAddress local;
    ENetAddress::SetHostIp(&local, "::1");
    // Non-blocking mode is what lets Drain stop once nothing is waiting.
    return ENetSocket::Bind(socket, &local) == 0 && ENetSocket::SetOption(socket, ENetSocketOption::NonBlock, 1) == 0;
}

// The result of the send is not reported; a lost connect shows up as a time-out in
// AcknowledgeVerify.
void DatagramClient::SendConnect()
{
    std::vector<uint8_t> out = Header(ENetProtocolLimits::kMaximumPeerId, 1);
    out.push_back(ENET_PROTOCOL_COMMAND_CONNECT | kENetCommandFlagAcknowledge);
    out.push_back(0xFF);
    Put16(out, 1);
    // The peer id the host is to put in the datagrams it sends to this client.
    Put16(out, index);
    out.push_back(0xFF);
    out.push_back(0xFF);
    // mtu, window, channels, bandwidths, throttle, connect id, data
    for (uint32_t value : {1392u, 65536u, 2u, 0u, 0u, 5000u, 2u, 2u, 0x1234u + index, 0u})
        Put32(out, value);
    SendBytes(out);
}

bool DatagramClient::AcknowledgeVerify(uint32_t timeoutMs)
{
    uint8_t buffer[ENetProtocolLimits::kMaximumMtu];
    uint32_t condition = kENetSocketWaitReceive;
    // The time-out applies to each wait, so unrelated datagrams can stretch the total beyond it.
    while (ENetSocket::Wait(socket, &condition, timeoutMs) == 0 && (condition & kENetSocketWaitReceive))
    {
        ENetAddress from;
        int length = ENetSocket::Receive(socket, &from, buffer, sizeof(buffer));
        if (length <= 0)
            return false;
        if (!ReadVerify(buffer, static_cast<size_t>(length)))
        {
            // Wait writes its result into the same variable, so the request has to be set again
            // before the next turn.
            condition = kENetSocketWaitReceive;
            continue;
        }
        std::vector<uint8_t> out = Header(peerWord, 2);
        out.push_back(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE);
        out.push_back(0xFF);
        // An acknowledgement carries its own sequence number and then the one it confirms; both
        // are that of the verify command. The host's sent time goes back with them, from which it
        // works out the round trip.
        Put16(out, verifySequence);
        Put16(out, verifySequence);
        Put16(out, verifySentTime);
        return SendBytes(out);
    }
    return false;
}

// Walks the commands packed one after another behind the header until it meets the verify command.
// Members change only on success.
bool DatagramClient::ReadVerify(const uint8_t* data, size_t size)
{
    if (size < kENetHeaderShortSize)
        return false;
    const uint16_t word = Get16(data);
    size_t offset = (word & kENetHeaderFlagSentTime) ? kENetHeaderSize : kENetHeaderShortSize;
    if (offset > size)
        return false;
    const uint16_t sentTime = offset == kENetHeaderSize ? Get16(data + 2) : 0;
    while (offset + kENetCommandHeaderSize <= size)
    {
        const size_t commandSize = ENetCommandSize(data[offset]);
        // A size of 0 means an unknown command, whose end cannot be found, and a command must not
        // run past the datagram.
        if (commandSize == 0 || offset + commandSize > size)
            return false;
        ENetProtocol command = ENetProtocol::FromWire(data + offset, commandSize);
        offset += commandSize;
        if (command.Number() != ENET_PROTOCOL_COMMAND_VERIFY_CONNECT)
            continue;
        const uint16_t peerId = command.Get16(ENetField::kConnectOutgoingPeerId);
        const uint8_t session = command.Get8(ENetField::kConnectOutgoingSessionId);
        // The session bits sit above the peer id in the same word, the form in which the host
        // checks them.
        peerWord = static_cast<uint16_t>(peerId | (session << kENetHeaderSessionShift));
        verifySequence = command.ReliableSequenceNumber();
        verifySentTime = sentTime;
        return true;
    }
    return false;
}

void DatagramClient::Send(const uint8_t* data, size_t size, bool patch)
{
    std::vector<uint8_t> out(data, data + size);
    // Input shorter than the two header bytes goes out unpatched. Before the handshake the peer
    // word is still 0.
    if (patch && out.size() >= 2)
    {
        const uint16_t flags = Get16(out.data()) & kENetHeaderFlagMask;
        const uint16_t word = static_cast<uint16_t>(peerWord | flags);
        out[0] = static_cast<uint8_t>(word >> 8);
        out[1] = static_cast<uint8_t>(word);
    }
    SendBytes(out);
}

// Needs the non-blocking socket from Open: the loop ends when Receive returns 0 or an error.
void DatagramClient::Drain()
{
    uint8_t buffer[ENetProtocolLimits::kMaximumMtu];
    ENetAddress from;
    while (ENetSocket::Receive(socket, &from, buffer, sizeof(buffer)) > 0)
    {
    }
}

bool DatagramClient::SendBytes(const std::vector<uint8_t>& bytes)
{
    ENetBuffer buffer{bytes.data(), bytes.size()};
    // True only if the whole datagram was accepted, not just part of it.
    return ENetSocket::Send(socket, &host, &buffer, 1) == static_cast<int>(bytes.size());
}
