// ENetProtocol: the ENet 1.3 wire format: constants, command numbers and sizes,
// and the byte layout of each command. All multi-byte fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ENetProtocolLimits
{
constexpr uint32_t kMinimumMtu = 576;
constexpr uint32_t kMaximumMtu = 4096;
constexpr size_t kMaximumPacketCommands = 32;
constexpr uint32_t kMinimumWindowSize = 4096;
constexpr uint32_t kMaximumWindowSize = 65536;
constexpr uint32_t kMinimumChannelCount = 1;
constexpr uint32_t kMaximumChannelCount = 255;
constexpr uint16_t kMaximumPeerId = 0xFFF;
constexpr uint32_t kMaximumFragmentCount = 1024 * 1024;

constexpr uint32_t ClampWindowSize(uint32_t windowSize)
{
    return windowSize < kMinimumWindowSize ? kMinimumWindowSize
                                           : (windowSize > kMaximumWindowSize ? kMaximumWindowSize : windowSize);
}
}

enum ENetProtocolCommandNumber : uint8_t
{
    ENET_PROTOCOL_COMMAND_NONE = 0,
    ENET_PROTOCOL_COMMAND_ACKNOWLEDGE = 1,
    ENET_PROTOCOL_COMMAND_CONNECT = 2,
    ENET_PROTOCOL_COMMAND_VERIFY_CONNECT = 3,
    ENET_PROTOCOL_COMMAND_DISCONNECT = 4,
    ENET_PROTOCOL_COMMAND_PING = 5,
    ENET_PROTOCOL_COMMAND_SEND_RELIABLE = 6,
    ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE = 7,
    ENET_PROTOCOL_COMMAND_SEND_FRAGMENT = 8,
    ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED = 9,
    ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT = 10,
    ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE = 11,
    ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT = 12,
    ENET_PROTOCOL_COMMAND_COUNT = 13,
    ENET_PROTOCOL_COMMAND_MASK = 0x0F,
};

constexpr uint8_t kENetCommandFlagUnsequenced = 1 << 6;
constexpr uint8_t kENetCommandFlagAcknowledge = 1 << 7;

// The peer word of the protocol header.
constexpr uint16_t kENetHeaderFlagCompressed = 1 << 14;
constexpr uint16_t kENetHeaderFlagSentTime = 1 << 15;
constexpr uint16_t kENetHeaderFlagMask = kENetHeaderFlagCompressed | kENetHeaderFlagSentTime;
constexpr uint16_t kENetHeaderSessionMask = 3 << 12;
constexpr int kENetHeaderSessionShift = 12;

// Header without and with the sent time.
constexpr size_t kENetHeaderShortSize = 2;
constexpr size_t kENetHeaderSize = 4;
constexpr size_t kENetCommandHeaderSize = 4;

// Byte offsets of the command fields, counted from the command's first byte.
namespace ENetField
{
constexpr size_t kCommand = 0;
constexpr size_t kChannelId = 1;
constexpr size_t kReliableSequenceNumber = 2;

constexpr size_t kAckReceivedReliableSequenceNumber = 4;
constexpr size_t kAckReceivedSentTime = 6;

// Connect and verify connect share their layout; only connect carries the data.
constexpr size_t kConnectOutgoingPeerId = 4;
constexpr size_t kConnectIncomingSessionId = 6;
constexpr size_t kConnectOutgoingSessionId = 7;
constexpr size_t kConnectMtu = 8;
constexpr size_t kConnectWindowSize = 12;
constexpr size_t kConnectChannelCount = 16;
constexpr size_t kConnectIncomingBandwidth = 20;
constexpr size_t kConnectOutgoingBandwidth = 24;
constexpr size_t kConnectThrottleInterval = 28;
constexpr size_t kConnectThrottleAcceleration = 32;
constexpr size_t kConnectThrottleDeceleration = 36;
constexpr size_t kConnectConnectId = 40;
constexpr size_t kConnectData = 44;

constexpr size_t kBandwidthIncoming = 4;
constexpr size_t kBandwidthOutgoing = 8;

constexpr size_t kThrottleInterval = 4;
constexpr size_t kThrottleAcceleration = 8;
constexpr size_t kThrottleDeceleration = 12;

constexpr size_t kDisconnectData = 4;

constexpr size_t kReliableDataLength = 4;

constexpr size_t kUnreliableSequenceNumber = 4;
constexpr size_t kUnreliableDataLength = 6;

constexpr size_t kUnsequencedGroup = 4;
constexpr size_t kUnsequencedDataLength = 6;

constexpr size_t kFragmentStartSequenceNumber = 4;
constexpr size_t kFragmentDataLength = 6;
constexpr size_t kFragmentCount = 8;
constexpr size_t kFragmentNumber = 12;
constexpr size_t kFragmentTotalLength = 16;
constexpr size_t kFragmentOffset = 20;
}

// Full size of a command of each number, command header included; 0 = invalid.
namespace ENetCommandSizes
{
constexpr size_t kTable[ENET_PROTOCOL_COMMAND_COUNT] = {
    0,  // none
    8,  // acknowledge
    48, // connect
    44, // verify connect
    8,  // disconnect
    4,  // ping
    6,  // send reliable
    8,  // send unreliable
    24, // send fragment
    8,  // send unsequenced
    12, // bandwidth limit
    16, // throttle configure
    24, // send unreliable fragment
};
}

constexpr size_t ENetCommandSize(uint8_t commandByte)
{
    uint8_t number = commandByte & ENET_PROTOCOL_COMMAND_MASK;
    return number < ENET_PROTOCOL_COMMAND_COUNT ? ENetCommandSizes::kTable[number] : 0;
}

// One command in its wire form. The largest command (connect) takes 48 bytes.
struct ENetProtocol
{
    static constexpr size_t kMaximumSize = 48;
    uint8_t bytes[kMaximumSize] = {};

    uint8_t Number() const { return bytes[ENetField::kCommand] & ENET_PROTOCOL_COMMAND_MASK; }
    uint8_t CommandByte() const { return bytes[ENetField::kCommand]; }
    uint8_t ChannelId() const { return bytes[ENetField::kChannelId]; }
    uint16_t ReliableSequenceNumber() const { return Get16(ENetField::kReliableSequenceNumber); }
    bool NeedsAcknowledge() const { return (bytes[ENetField::kCommand] & kENetCommandFlagAcknowledge) != 0; }
    size_t Size() const { return ENetCommandSize(bytes[ENetField::kCommand]); }

    void SetHeader(uint8_t commandByte, uint8_t channelId)
    {
        bytes[ENetField::kCommand] = commandByte;
        bytes[ENetField::kChannelId] = channelId;
    }

    uint8_t Get8(size_t offset) const { return bytes[offset]; }
    uint16_t Get16(size_t offset) const
    {
        return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
    }
    uint32_t Get32(size_t offset) const
    {
        return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
               (uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
    }
    void Set8(size_t offset, uint8_t value) { bytes[offset] = value; }
    void Set16(size_t offset, uint16_t value)
    {
        bytes[offset] = static_cast<uint8_t>(value >> 8);
        bytes[offset + 1] = static_cast<uint8_t>(value);
    }
    void Set32(size_t offset, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }

    // Copies a received command of `size` bytes (checked by the caller).
    static ENetProtocol FromWire(const uint8_t* data, size_t size);
};

// The fields that connect and verify connect share, in host byte order; only
// connect carries its 32-bit data after them.
struct ENetConnectFields
{
    uint16_t outgoingPeerID = 0;
    uint8_t incomingSessionID = 0;
    uint8_t outgoingSessionID = 0;
    uint32_t mtu = 0;
    uint32_t windowSize = 0;
    uint32_t channelCount = 0;
    uint32_t incomingBandwidth = 0;
    uint32_t outgoingBandwidth = 0;
    uint32_t packetThrottleInterval = 0;
    uint32_t packetThrottleAcceleration = 0;
    uint32_t packetThrottleDeceleration = 0;
    uint32_t connectID = 0;

    static ENetConnectFields Read(const ENetProtocol& command);
    void Write(ENetProtocol& command) const;
};
