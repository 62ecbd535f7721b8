// ENetPeer: one connection slot of a host: its state, round trip and throttle,
// its channels, and the queues of commands going out and coming in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "net/enet/ENetAddress.h"
#include "net/enet/ENetPacket.h"
#include "net/enet/ENetPool.h"
#include "net/enet/ENetProtocol.h"

class ENetHost;
struct ENetPeer;

enum ENetPeerState : int
{
    ENET_PEER_STATE_DISCONNECTED = 0,
    ENET_PEER_STATE_CONNECTING = 1,
    ENET_PEER_STATE_ACKNOWLEDGING_CONNECT = 2,
    ENET_PEER_STATE_CONNECTION_PENDING = 3,
    ENET_PEER_STATE_CONNECTION_SUCCEEDED = 4,
    ENET_PEER_STATE_CONNECTED = 5,
    ENET_PEER_STATE_DISCONNECT_LATER = 6,
    ENET_PEER_STATE_DISCONNECTING = 7,
    ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT = 8,
    ENET_PEER_STATE_ZOMBIE = 9,
};

namespace ENetPeerDefaults
{
constexpr uint32_t kRoundTripTime = 500;
constexpr uint32_t kPacketThrottle = 32;
constexpr uint32_t kPacketThrottleScale = 32;
constexpr uint32_t kPacketThrottleCounter = 7;
constexpr uint32_t kPacketThrottleAcceleration = 2;
constexpr uint32_t kPacketThrottleDeceleration = 2;
constexpr uint32_t kPacketThrottleInterval = 5000;
constexpr uint32_t kPacketLossScale = 1 << 16;
constexpr uint32_t kPacketLossInterval = 10000;
constexpr uint32_t kWindowSizeScale = 64 * 1024;
constexpr uint32_t kTimeoutLimit = 32;
constexpr uint32_t kTimeoutMinimum = 5000;
constexpr uint32_t kTimeoutMaximum = 30000;
constexpr uint32_t kPingInterval = 500;
constexpr uint32_t kUnsequencedWindows = 64;
constexpr uint32_t kUnsequencedWindowSize = 1024;
constexpr uint32_t kFreeUnsequencedWindows = 32;
constexpr uint16_t kReliableWindows = 16;
constexpr uint16_t kReliableWindowSize = 0x1000;
constexpr uint16_t kFreeReliableWindows = 8;
}

struct ENetOutgoingCommand
{
    uint16_t reliableSequenceNumber = 0;
    uint16_t unreliableSequenceNumber = 0;
    uint32_t sentTime = 0;
    uint32_t roundTripTimeout = 0;
    uint32_t queueTime = 0;
    uint32_t fragmentOffset = 0;
    uint16_t fragmentLength = 0;
    uint16_t sendAttempts = 0;
    ENetProtocol command;
    ENetPacket* packet = nullptr;
};
using ENetOutgoingList = std::list<ENetOutgoingCommand, ENetPoolAllocator<ENetOutgoingCommand>>;

// What the fragments of a packet have brought so far.
struct ENetFragmentState
{
    std::vector<uint32_t> received;
    // Byte ranges [start, end) written so far: a packet is whole only when its
    // fragments cover every byte, whatever offsets the sender announced.
    std::map<uint32_t, uint32_t> covered;
    uint32_t coveredBytes = 0;
};

struct ENetIncomingCommand
{
    uint16_t reliableSequenceNumber = 0;
    uint16_t unreliableSequenceNumber = 0;
    uint8_t commandNumber = 0;
    uint8_t channelId = 0;
    uint32_t fragmentCount = 0;
    uint32_t fragmentsRemaining = 0;
    // Only a fragmented packet has this, so a whole one carries nothing extra.
    std::unique_ptr<ENetFragmentState> fragmentState;
    ENetPacket* packet = nullptr;

    bool IsWhole() const
    {
        return fragmentsRemaining == 0 && (fragmentCount == 0 || fragmentState->coveredBytes == packet->dataLength);
    }
    // Marks one fragment's bytes; false when the fragment was already there.
    bool AddFragment(uint32_t number, uint32_t offset, uint32_t length);
};
using ENetIncomingList = std::list<ENetIncomingCommand, ENetPoolAllocator<ENetIncomingCommand>>;

struct ENetAcknowledgement
{
    uint16_t sentTime = 0;
    uint16_t reliableSequenceNumber = 0;
    uint8_t channelId = 0;
    uint8_t commandNumber = 0;
};

// Where a received command belongs in one of a channel's incoming queues.
struct ENetIncomingPlace
{
    // A new command goes in front of this position.
    ENetIncomingList::iterator position;
    // The queued command with the same sequence numbers, if there is one.
    ENetIncomingCommand* match = nullptr;
};

using ENetAcknowledgementList = std::list<ENetAcknowledgement, ENetPoolAllocator<ENetAcknowledgement>>;
using ENetDispatchQueue = std::list<ENetPeer*, ENetPoolAllocator<ENetPeer*>>;

struct ENetChannel
{
    uint16_t outgoingReliableSequenceNumber = 0;
    uint16_t outgoingUnreliableSequenceNumber = 0;
    uint16_t usedReliableWindows = 0;
    uint16_t reliableWindows[ENetPeerDefaults::kReliableWindows] = {};
    uint16_t incomingReliableSequenceNumber = 0;
    uint16_t incomingUnreliableSequenceNumber = 0;
    ENetIncomingList incomingReliableCommands;
    ENetIncomingList incomingUnreliableCommands;

    // How many reliable windows a sequence number lies ahead of the window of
    // the next expected one, counting across the wrap (0 to 31).
    int WindowsAhead(uint16_t sequenceNumber) const
    {
        int window = sequenceNumber / ENetPeerDefaults::kReliableWindowSize;
        if (sequenceNumber < incomingReliableSequenceNumber)
            window += ENetPeerDefaults::kReliableWindows;
        return window - incomingReliableSequenceNumber / ENetPeerDefaults::kReliableWindowSize;
    }
    // Whether a command of this sequence number may still be taken in.
    bool InReceiveWindow(uint16_t sequenceNumber) const
    {
        return WindowsAhead(sequenceNumber) < ENetPeerDefaults::kFreeReliableWindows - 1;
    }
    // The two windows just past the receive window are not acknowledged, so
    // that a sender far ahead waits instead of wrapping onto old numbers.
    bool WithholdsAcknowledgement(uint16_t sequenceNumber) const
    {
        int ahead = WindowsAhead(sequenceNumber);
        return ahead >= ENetPeerDefaults::kFreeReliableWindows - 1 && ahead <= ENetPeerDefaults::kFreeReliableWindows;
    }

    // Walks a queue from its newest command back to the place of a command with
    // these numbers (the unreliable one is 0 in the reliable queue). Sequence
    // numbers wrap, so a queued command is compared with the new one only when
    // both lie on the same side of the next expected reliable sequence number;
    // unsequenced commands carry no order and are stepped over.
    ENetIncomingPlace FindPlace(ENetIncomingList& list, uint16_t reliableSequenceNumber,
                                uint16_t unreliableSequenceNumber) const;
};

struct ENetPeer
{
    ENetHost* host = nullptr;
    uint16_t outgoingPeerID = ENetProtocolLimits::kMaximumPeerId;
    uint16_t incomingPeerID = 0;
    uint32_t connectID = 0;
    uint8_t outgoingSessionID = 0xFF;
    uint8_t incomingSessionID = 0xFF;
    ENetAddress address;
    void* data = nullptr;
    ENetPeerState state = ENET_PEER_STATE_DISCONNECTED;
    std::vector<ENetChannel> channels;
    uint32_t incomingBandwidth = 0;
    uint32_t outgoingBandwidth = 0;
    uint32_t incomingDataTotal = 0;
    uint32_t outgoingDataTotal = 0;
    uint32_t lastSendTime = 0;
    uint32_t lastReceiveTime = 0;
    uint32_t nextTimeout = 0;
    uint32_t earliestTimeout = 0;
    // When a remote's connect took this slot; it has until the host's
    // unverifiedTimeout to acknowledge the verify connect. The host's count
    // of such connects orders them, also within one millisecond.
    uint32_t unverifiedSince = 0;
    uint64_t unverifiedOrder = 0;
    uint32_t packetLossEpoch = 0;
    uint32_t packetsSent = 0;
    uint32_t packetsLost = 0;
    uint32_t packetLoss = 0;
    uint32_t packetLossVariance = 0;
    uint32_t packetThrottle = ENetPeerDefaults::kPacketThrottle;
    uint32_t packetThrottleLimit = ENetPeerDefaults::kPacketThrottleScale;
    uint32_t packetThrottleCounter = 0;
    uint32_t packetThrottleEpoch = 0;
    uint32_t packetThrottleAcceleration = ENetPeerDefaults::kPacketThrottleAcceleration;
    uint32_t packetThrottleDeceleration = ENetPeerDefaults::kPacketThrottleDeceleration;
    uint32_t packetThrottleInterval = ENetPeerDefaults::kPacketThrottleInterval;
    uint32_t pingInterval = ENetPeerDefaults::kPingInterval;
    uint32_t timeoutLimit = ENetPeerDefaults::kTimeoutLimit;
    uint32_t timeoutMinimum = ENetPeerDefaults::kTimeoutMinimum;
    uint32_t timeoutMaximum = ENetPeerDefaults::kTimeoutMaximum;
    uint32_t lastRoundTripTime = ENetPeerDefaults::kRoundTripTime;
    uint32_t lowestRoundTripTime = ENetPeerDefaults::kRoundTripTime;
    uint32_t lastRoundTripTimeVariance = 0;
    uint32_t highestRoundTripTimeVariance = 0;
    uint32_t roundTripTime = ENetPeerDefaults::kRoundTripTime;
    uint32_t roundTripTimeVariance = 0;
    uint32_t mtu = 0;
    uint32_t windowSize = ENetProtocolLimits::kMaximumWindowSize;
    uint32_t reliableDataInTransit = 0;
    uint16_t outgoingReliableSequenceNumber = 0;
    ENetAcknowledgementList acknowledgements;
    ENetOutgoingList sentReliableCommands;
    ENetOutgoingList outgoingCommands;
    ENetOutgoingList outgoingSendReliableCommands;
    ENetIncomingList dispatchedCommands;
    bool needsDispatch = false;
    bool continueSending = false;
    ENetDispatchQueue::iterator dispatchEntry;
    uint16_t incomingUnsequencedGroup = 0;
    uint16_t outgoingUnsequencedGroup = 0;
    uint32_t unsequencedWindow[ENetPeerDefaults::kUnsequencedWindowSize / 32] = {};
    uint32_t eventData = 0;
    size_t totalWaitingData = 0;
    // What the packets queued for sending or waiting for acknowledgement hold
    // (OutgoingCharge). A peer that takes its data slower than it is sent
    // would hold ever more: a packet that does not fit below the host's
    // maximumOutgoingData, even once the queued unreliable ones are dropped,
    // is refused, and outgoingLimitReached tells the owner so.
    size_t totalOutgoingData = 0;
    bool outgoingLimitReached = false;

    // The operations that the rest of the system calls.
    int Send(uint8_t channelID, ENetPacket* packet);
    ENetPacket* Receive(uint8_t* channelID);
    void Ping();
    void PingInterval(uint32_t interval);
    void Timeout(uint32_t limit, uint32_t minimum, uint32_t maximum);
    void ThrottleConfigure(uint32_t interval, uint32_t acceleration, uint32_t deceleration);
    void Disconnect(uint32_t data);
    void DisconnectLater(uint32_t data);
    void DisconnectNow(uint32_t data);
    void Reset();

    // Inside the transport.
    uint32_t ChannelCount() const { return static_cast<uint32_t>(channels.size()); }
    bool HasOutgoingCommands() const;
    int Throttle(uint32_t rtt);
    void ResetQueues();
    void OnConnect();
    void OnDisconnect();
    void QueueDispatch();
    // What this side announces in its connect or verify connect; the caller
    // adds the session ids, which the two commands give the other way round.
    ENetConnectFields AnnouncedFields(uint32_t announcedWindowSize) const;
    ENetOutgoingCommand* QueueOutgoingCommand(const ENetProtocol& command, ENetPacket* packet, uint32_t offset,
                                              uint16_t length);
    void SetupOutgoingCommand(ENetOutgoingCommand&& command);
    // The queued command, a shared placeholder when it was discarded, or none
    // when the datagram must be abandoned.
    ENetIncomingCommand* QueueIncomingCommand(const ENetProtocol& command, uint16_t reliableSequenceNumber,
                                              const void* data, size_t dataLength, uint32_t flags,
                                              uint32_t fragmentCount);
    void DispatchIncomingReliableCommands(ENetChannel& channel, const ENetIncomingCommand* queued);
    void DispatchIncomingUnreliableCommands(ENetChannel& channel, const ENetIncomingCommand* queued);
    bool QueueAcknowledgement(const ENetProtocol& command, uint16_t sentTime);
    void ReleaseIncoming(ENetIncomingList& list, ENetIncomingList::iterator it);
    void ReleaseIncomingList(ENetIncomingList& list);
    static bool IsDiscarded(const ENetIncomingCommand* command);
    // What a waiting packet counts towards the waiting-data limit: its length,
    // and never less than its record, so that empty commands count too.
    static size_t WaitingCharge(size_t dataLength);
    // What a packet sent in this many commands counts towards the outgoing
    // limit: its bytes, its record and those of its commands.
    static size_t OutgoingCharge(size_t dataLength, size_t commandCount);
    // The share of one of its commands, taken off when the command leaves the
    // peer's queues; the shares of a packet's commands add up to its charge.
    static size_t CommandCharge(const ENetOutgoingCommand& command);
    void ReleaseOutgoingCharge(const ENetOutgoingCommand& command);
    // Whether a packet of this charge fits below the outgoing limit, once the
    // unreliable packets not yet sent are dropped if need be. A peer with
    // nothing queued takes any packet the host may send.
    bool MakeOutgoingRoom(size_t charge);
    void DropQueuedUnreliable();
};
