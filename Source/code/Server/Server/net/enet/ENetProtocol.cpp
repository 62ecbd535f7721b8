// ENetProtocol: copying a received command out of its datagram, and the field
// block of connect and verify connect.
#include "net/enet/ENetProtocol.h"

#include <cstring>

// Copies a received command out of its datagram and moves the connect fields between such a
// command and a plain struct. Read works on the copy that FromWire returns, so it needs nothing
// from the datagram's memory. Write mirrors Read field by field, with the same offsets and widths,
// so a change to one must be made in the other.
ENetProtocol ENetProtocol::FromWire(const uint8_t* data, size_t size)
{
    ENetProtocol command;
    // At most kMaximumSize bytes are copied, however much follows in the datagram. A shorter size
    // leaves the remaining bytes as the constructor set them.
    std::memcpy(command.bytes, data, size < kMaximumSize ? size : kMaximumSize);
    return command;
}

// Values are returned unclamped, so limits on mtu, windowSize or channelCount are left to the
// caller.
ENetConnectFields ENetConnectFields::Read(const ENetProtocol& command)
{
    ENetConnectFields fields;
    fields.outgoingPeerID = command.Get16(ENetField::kConnectOutgoingPeerId);
    fields.incomingSessionID = command.Get8(ENetField::kConnectIncomingSessionId);
    fields.outgoingSessionID = command.Get8(ENetField::kConnectOutgoingSessionId);
    fields.mtu = command.Get32(ENetField::kConnectMtu);
    fields.windowSize = command.Get32(ENetField::kConnectWindowSize);
    fields.channelCount = command.Get32(ENetField::kConnectChannelCount);
    fields.incomingBandwidth = command.Get32(ENetField::kConnectIncomingBandwidth);
    fields.outgoingBandwidth = command.Get32(ENetField::kConnectOutgoingBandwidth);
    fields.packetThrottleInterval = command.Get32(ENetField::kConnectThrottleInterval);
    fields.packetThrottleAcceleration = command.Get32(ENetField::kConnectThrottleAcceleration);
    fields.packetThrottleDeceleration = command.Get32(ENetField::kConnectThrottleDeceleration);
    fields.connectID = command.Get32(ENetField::kConnectConnectId);
    return fields;
}

// Sets only these fields; the command's other bytes stay as they were.
void ENetConnectFields::Write(ENetProtocol& command) const
{
    command.Set16(ENetField::kConnectOutgoingPeerId, outgoingPeerID);
    // The session ids must be filled in beforehand, since AnnouncedFields leaves them to its
    // caller.
    command.Set8(ENetField::kConnectIncomingSessionId, incomingSessionID);
    command.Set8(ENetField::kConnectOutgoingSessionId, outgoingSessionID);
    command.Set32(ENetField::kConnectMtu, mtu);
    command.Set32(ENetField::kConnectWindowSize, windowSize);
    command.Set32(ENetField::kConnectChannelCount, channelCount);
    command.Set32(ENetField::kConnectIncomingBandwidth, incomingBandwidth);
    command.Set32(ENetField::kConnectOutgoingBandwidth, outgoingBandwidth);
    command.Set32(ENetField::kConnectThrottleInterval, packetThrottleInterval);
    command.Set32(ENetField::kConnectThrottleAcceleration, packetThrottleAcceleration);
    command.Set32(ENetField::kConnectThrottleDeceleration, packetThrottleDeceleration);
    command.Set32(ENetField::kConnectConnectId, connectID);
}
