// ENetPeer: sending and receiving packets on a connection, its queues, the
// packet throttle, and the ways a connection ends.
#include "net/enet/ENetPeer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/enet/ENetHost.h"

namespace
{
using namespace ENetPeerDefaults;

constexpr size_t kFragmentCommandSize = ENetCommandSize(ENET_PROTOCOL_COMMAND_SEND_FRAGMENT);

// Drops the references but leaves totalOutgoingData alone; ResetQueues sets that to zero after
// releasing the queues.
void ReleaseOutgoing(ENetOutgoingList& list)
{
    for (ENetOutgoingCommand& command : list)
    {
        if (command.packet != nullptr && --command.packet->referenceCount == 0)
            ENetPacket::Destroy(command.packet);
    }
    list.clear();
}

ENetIncomingCommand g_discardedCommand;

// What a record waiting for delivery holds besides its bytes: the command, its
// packet and the links of its queue.
constexpr size_t kIncomingRecordSize = sizeof(ENetIncomingCommand) + sizeof(ENetPacket) + 2 * sizeof(void*);
// What a queued outgoing command holds besides the bytes it carries: itself
// and the links of its queue.
constexpr size_t kOutgoingRecordSize = sizeof(ENetOutgoingCommand) + 2 * sizeof(void*);

// Unreliable commands wait behind a missing reliable one until it comes. Past
// this many the channel drops new ones, as the protocol lets it: each arrival
// walks the queue, and a sender that numbers them backwards would make that
// walk ever longer.
constexpr size_t kMaximumWaitingUnreliableCommands = 4096;
}

// Small packets are charged for their record, so that a flood of empty ones still reaches the
// limit. The charge is worked out again from dataLength on release, so that length must not change
// while the packet waits.
size_t ENetPeer::WaitingCharge(size_t dataLength)
{
    return std::max(dataLength, kIncomingRecordSize);
}

// Equals the sum of CommandCharge over the packet's commands: 3000 bytes in three fragments cost
// 3000, one packet record and three command records. The two must be changed together, or
// MakeOutgoingRoom will judge by a different sum than is charged.
size_t ENetPeer::OutgoingCharge(size_t dataLength, size_t commandCount)
{
    return dataLength + sizeof(ENetPacket) + commandCount * kOutgoingRecordSize;
}

// The packet's own record goes with its first command.
size_t ENetPeer::CommandCharge(const ENetOutgoingCommand& command)
{
    return command.fragmentLength + kOutgoingRecordSize + (command.fragmentOffset == 0 ? sizeof(ENetPacket) : 0);
}

// Commands without a packet were not charged in SetupOutgoingCommand, so they give nothing back.
// The minimum keeps the unsigned total from wrapping below zero.
void ENetPeer::ReleaseOutgoingCharge(const ENetOutgoingCommand& command)
{
    if (command.packet != nullptr)
        totalOutgoingData -= std::min(totalOutgoingData, CommandCharge(command));
}

// Tells whether a packet may be queued, first dropping queued unreliable packets if it does not
// fit. Those are gone even when the answer is still no.
bool ENetPeer::MakeOutgoingRoom(size_t charge)
{
    auto fits = [&] {
        // With nothing charged a packet is accepted whatever its size, so one larger than the
        // limit can still go. Otherwise it must fit in the rest: with a limit of 1000 and 900 in
        // use, 100 remain. The inner minimum gives zero room, not a wrapped number, when the total
        // is past the limit.
        return totalOutgoingData == 0 ||
               charge <= host->maximumOutgoingData - std::min(totalOutgoingData, host->maximumOutgoingData);
    };
    if (fits())
        return true;
    DropQueuedUnreliable();
    return fits();
}

// An unreliable packet may be lost on the way anyway; one not yet sent makes
// room before a peer is refused anything.
void ENetPeer::DropQueuedUnreliable()
{
    for (auto it = outgoingCommands.begin(); it != outgoingCommands.end();)
    {
        // Commands without a packet, such as pings and disconnects, share this queue and must
        // stay.
        if (it->packet == nullptr || it->command.NeedsAcknowledge())
        {
            ++it;
            continue;
        }
        ReleaseOutgoingCharge(*it);
        if (--it->packet->referenceCount == 0)
            ENetPacket::Destroy(it->packet);
        it = outgoingCommands.erase(it);
    }
}

// Records that a fragment arrived and which bytes it covers; returns false for one seen before.
// The number must be below fragmentCount, since it indexes the bitmap that QueueIncomingCommand
// sized from it.
bool ENetIncomingCommand::AddFragment(uint32_t number, uint32_t offset, uint32_t length)
{
    ENetFragmentState& state = *fragmentState;
    // One bit for each fragment, 32 to a word: number 37 is bit 5 of word 1.
    uint32_t& word = state.received[number / 32];
    uint32_t bit = 1u << (number % 32);
    if (word & bit)
        return false;
    word |= bit;
    --fragmentsRemaining;

    uint32_t start = offset;
    uint32_t end = offset + length;
    // Finds the first range that could touch the new one, stepping back if the range before it
    // reaches the new start. The ranges in the map are kept apart, so that one step is enough.
    auto it = state.covered.upper_bound(start);
    if (it != state.covered.begin() && std::prev(it)->second >= start)
        --it;
    // Merges all ranges that overlap or touch. With 0-100 and 200-300 covered, adding 100-200
    // takes both out and stores 0-300, and coveredBytes goes from 200 to 0 to 300. Bytes sent
    // twice are thus counted once, and fragments that overlap cannot hide a hole.
    while (it != state.covered.end() && it->first <= end)
    {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        state.coveredBytes -= it->second - it->first;
        it = state.covered.erase(it);
    }
    state.covered.emplace(start, end);
    state.coveredBytes += end - start;
    return true;
}

// Walks back from the end, where new commands usually belong, and returns the position to insert
// before, or the queued command with the same numbers. The list must already be in this order.
ENetIncomingPlace ENetChannel::FindPlace(ENetIncomingList& list, uint16_t reliableSequenceNumber,
                                         uint16_t unreliableSequenceNumber) const
{
    // Numbers below the channel's current one are taken to have wrapped and sort last. With the
    // channel at 65530, a new 2 goes behind a queued 65533, although it is the smaller number.
    bool newAhead = reliableSequenceNumber >= incomingReliableSequenceNumber;
    auto position = list.end();
    while (position != list.begin())
    {
        ENetIncomingCommand& queued = *std::prev(position);
        // Unsequenced commands have no place in the order and are stepped over.
        if (queued.commandNumber == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED)
        {
            --position;
            continue;
        }
        bool queuedAhead = queued.reliableSequenceNumber >= incomingReliableSequenceNumber;
        if (newAhead != queuedAhead)
        {
            if (newAhead)
            {
                --position;
                continue;
            }
            break;
        }
        if (queued.reliableSequenceNumber != reliableSequenceNumber)
        {
            if (queued.reliableSequenceNumber < reliableSequenceNumber)
                break;
        }
        else if (queued.unreliableSequenceNumber <= unreliableSequenceNumber)
        {
            if (queued.unreliableSequenceNumber == unreliableSequenceNumber)
                return {std::prev(position), &queued};
            break;
        }
        --position;
    }
    return {position, nullptr};
}

bool ENetPeer::IsDiscarded(const ENetIncomingCommand* command)
{
    return command == &g_discardedCommand;
}

// Queues a packet on a channel, split into fragments if it is too long for one datagram. On -1 no
// reference was taken and the packet is still the caller's; on 0 the queued commands hold
// references to it.
int ENetPeer::Send(uint8_t channelID, ENetPacket* packet)
{
    if (state != ENET_PEER_STATE_CONNECTED || channelID >= channels.size() ||
        packet->dataLength > host->maximumPacketSize)
        return -1;

    ENetChannel& channel = channels[channelID];
    // What is left of a datagram after its header and one fragment command. If that is 1372, a
    // packet of 3000 bytes makes (3000 + 1371) / 1372 = 3 fragments, of 1372, 1372 and 256 bytes.
    size_t fragmentLength = mtu - kENetHeaderSize - kFragmentCommandSize;
    size_t fragmentCount = (packet->dataLength + fragmentLength - 1) / fragmentLength;
    if (fragmentCount > ENetProtocolLimits::kMaximumFragmentCount)
        return -1;
    // An empty packet has a fragment count of zero but still needs one command, hence the maximum.
    if (!MakeOutgoingRoom(OutgoingCharge(packet->dataLength, std::max<size_t>(fragmentCount, 1))))
    {
        outgoingLimitReached = true;
        return -1;
    }
    if (packet->dataLength > fragmentLength)
    {
        uint8_t commandByte;
        uint16_t startSequenceNumber;
        // Fragments go unreliably just when the packet asks for it, is not marked reliable, and
        // the unreliable numbers are not used up. Any other long packet is sent reliably, even one
        // without the reliable flag.
        if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT)) ==
                ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT &&
            channel.outgoingUnreliableSequenceNumber < 0xFFFF)
        {
            commandByte = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
            startSequenceNumber = static_cast<uint16_t>(channel.outgoingUnreliableSequenceNumber + 1);
        }
        else
        {
            commandByte = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | kENetCommandFlagAcknowledge;
            // The number that SetupOutgoingCommand will give the first fragment; all fragments
            // carry it so that the remote can group them. With the channel at 10, three reliable
            // fragments get 11, 12 and 13, and all name 11 as their start.
            startSequenceNumber = static_cast<uint16_t>(channel.outgoingReliableSequenceNumber + 1);
        }

        std::vector<ENetOutgoingCommand> fragments;
        fragments.reserve(fragmentCount);
        uint32_t fragmentNumber = 0;
        for (size_t offset = 0; offset < packet->dataLength; offset += fragmentLength, ++fragmentNumber)
        {
            size_t length = std::min(fragmentLength, packet->dataLength - offset);
            ENetOutgoingCommand& fragment = fragments.emplace_back();
            fragment.fragmentOffset = static_cast<uint32_t>(offset);
            fragment.fragmentLength = static_cast<uint16_t>(length);
            fragment.packet = packet;
            fragment.command.SetHeader(commandByte, channelID);
            fragment.command.Set16(ENetField::kFragmentStartSequenceNumber, startSequenceNumber);
            fragment.command.Set16(ENetField::kFragmentDataLength, static_cast<uint16_t>(length));
            fragment.command.Set32(ENetField::kFragmentCount, static_cast<uint32_t>(fragmentCount));
            fragment.command.Set32(ENetField::kFragmentNumber, fragmentNumber);
            fragment.command.Set32(ENetField::kFragmentTotalLength, static_cast<uint32_t>(packet->dataLength));
            fragment.command.Set32(ENetField::kFragmentOffset, static_cast<uint32_t>(offset));
        }
        // One reference for each fragment, because each command gives back its own when it is
        // released.
        packet->referenceCount += fragmentNumber;
        for (ENetOutgoingCommand& fragment : fragments)
            SetupOutgoingCommand(std::move(fragment));
        return 0;
    }

    ENetProtocol command;
    uint16_t length = static_cast<uint16_t>(packet->dataLength);
    // The reliable flag wins when both are set.
    if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED)) == ENET_PACKET_FLAG_UNSEQUENCED)
    {
        command.SetHeader(ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED | kENetCommandFlagUnsequenced, channelID);
        command.Set16(ENetField::kUnsequencedDataLength, length);
    }
    else if ((packet->flags & ENET_PACKET_FLAG_RELIABLE) || channel.outgoingUnreliableSequenceNumber >= 0xFFFF)
    {
        command.SetHeader(ENET_PROTOCOL_COMMAND_SEND_RELIABLE | kENetCommandFlagAcknowledge, channelID);
        command.Set16(ENetField::kReliableDataLength, length);
    }
    else
    {
        command.SetHeader(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE, channelID);
        command.Set16(ENetField::kUnreliableDataLength, length);
    }
    QueueOutgoingCommand(command, packet, 0, length);
    return 0;
}

// Takes the next delivered packet, or null if there is none. The queue's reference is dropped
// without destroying the packet, even at zero, so the caller becomes responsible for it.
ENetPacket* ENetPeer::Receive(uint8_t* channelID)
{
    if (dispatchedCommands.empty())
        return nullptr;
    // The reference dies with pop_front, so the channel and packet are read before that.
    ENetIncomingCommand& command = dispatchedCommands.front();
    if (channelID != nullptr)
        *channelID = command.channelId;
    ENetPacket* packet = command.packet;
    --packet->referenceCount;
    dispatchedCommands.pop_front();
    totalWaitingData -= std::min(totalWaitingData, WaitingCharge(packet->dataLength));
    return packet;
}

void ENetPeer::Ping()
{
    if (state != ENET_PEER_STATE_CONNECTED)
        return;
    ENetProtocol command;
    // Channel 0xFF marks commands that concern the whole connection; they are numbered by the
    // peer's own counter and need no channel.
    command.SetHeader(ENET_PROTOCOL_COMMAND_PING | kENetCommandFlagAcknowledge, 0xFF);
    QueueOutgoingCommand(command, nullptr, 0, 0);
}

void ENetPeer::PingInterval(uint32_t interval)
{
    pingInterval = interval != 0 ? interval : kPingInterval;
}

// Zero selects the default for that value. CheckTimeouts applies the limit to a power of two of
// the attempts, not to their plain count.
void ENetPeer::Timeout(uint32_t limit, uint32_t minimum, uint32_t maximum)
{
    timeoutLimit = limit != 0 ? limit : kTimeoutLimit;
    timeoutMinimum = minimum != 0 ? minimum : kTimeoutMinimum;
    timeoutMaximum = maximum != 0 ? maximum : kTimeoutMaximum;
}

// Takes effect here at once and is sent reliably to the remote, so that both sides throttle by the
// same values.
void ENetPeer::ThrottleConfigure(uint32_t interval, uint32_t acceleration, uint32_t deceleration)
{
    packetThrottleInterval = interval;
    packetThrottleAcceleration = acceleration;
    packetThrottleDeceleration = deceleration;

    ENetProtocol command;
    command.SetHeader(ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE | kENetCommandFlagAcknowledge, 0xFF);
    command.Set32(ENetField::kThrottleInterval, interval);
    command.Set32(ENetField::kThrottleAcceleration, acceleration);
    command.Set32(ENetField::kThrottleDeceleration, deceleration);
    QueueOutgoingCommand(command, nullptr, 0, 0);
}

// Ends the connection and throws away everything queued in both directions. A connected peer sends
// a reliable disconnect and waits in the disconnecting state; one still connecting sends a single
// unacknowledged notice and is reset at once.
void ENetPeer::Disconnect(uint32_t data)
{
    if (state == ENET_PEER_STATE_DISCONNECTING || state == ENET_PEER_STATE_DISCONNECTED ||
        state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT || state == ENET_PEER_STATE_ZOMBIE)
        return;

    // Must come before the disconnect is queued, or it would be cleared along with the rest.
    ResetQueues();

    bool connected = state == ENET_PEER_STATE_CONNECTED || state == ENET_PEER_STATE_DISCONNECT_LATER;
    ENetProtocol command;
    command.SetHeader(ENET_PROTOCOL_COMMAND_DISCONNECT |
                          (connected ? kENetCommandFlagAcknowledge : kENetCommandFlagUnsequenced),
                      0xFF);
    command.Set32(ENetField::kDisconnectData, data);
    QueueOutgoingCommand(command, nullptr, 0, 0);

    if (connected)
    {
        // Reads the state to decide whether the peer was counted, so it must run before the state
        // changes. The later Reset then finds a disconnecting peer and does not count it down
        // again.
        OnDisconnect();
        state = ENET_PEER_STATE_DISCONNECTING;
        // The disconnect event of a connection that this side ends carries the
        // data given here, not whatever the connect left behind.
        eventData = data;
    }
    else
    {
        // Reset empties the queues, so the notice has to be sent first.
        host->Flush();
        Reset();
    }
}

// Lets queued and unacknowledged commands finish first. The host calls Disconnect with the stored
// data when the queues have run empty; meanwhile Send refuses new packets and incoming ones are
// discarded.
void ENetPeer::DisconnectLater(uint32_t data)
{
    if ((state == ENET_PEER_STATE_CONNECTED || state == ENET_PEER_STATE_DISCONNECT_LATER) && HasOutgoingCommands())
    {
        state = ENET_PEER_STATE_DISCONNECT_LATER;
        eventData = data;
    }
    else
        Disconnect(data);
}

void ENetPeer::DisconnectNow(uint32_t data)
{
    if (state == ENET_PEER_STATE_DISCONNECTED)
        return;
    // In these two states the end of the connection is already under way, and no further notice is
    // sent.
    if (state != ENET_PEER_STATE_ZOMBIE && state != ENET_PEER_STATE_DISCONNECTING)
    {
        ResetQueues();
        ENetProtocol command;
        command.SetHeader(ENET_PROTOCOL_COMMAND_DISCONNECT | kENetCommandFlagUnsequenced, 0xFF);
        command.Set32(ENetField::kDisconnectData, data);
        QueueOutgoingCommand(command, nullptr, 0, 0);
        host->Flush();
    }
    Reset();
}

// Returns the slot to its unused state. No event is raised and nothing is sent, so callers that
// want to tell the remote must do so first.
void ENetPeer::Reset()
{
    // Needs the old state and the old incomingBandwidth to correct the host's counters, so it must
    // precede the assignments below.
    OnDisconnect();

    // The session ids stay: they step on each reuse of the slot, so a late
    // datagram of the previous connection does not fit the next one.
    outgoingPeerID = ENetProtocolLimits::kMaximumPeerId;
    connectID = 0;
    state = ENET_PEER_STATE_DISCONNECTED;
    incomingBandwidth = 0;
    outgoingBandwidth = 0;
    incomingDataTotal = 0;
    outgoingDataTotal = 0;
    lastSendTime = 0;
    lastReceiveTime = 0;
    nextTimeout = 0;
    earliestTimeout = 0;
    unverifiedSince = 0;
    unverifiedOrder = 0;
    packetLossEpoch = 0;
    packetsSent = 0;
    packetsLost = 0;
    packetLoss = 0;
    packetLossVariance = 0;
    packetThrottle = kPacketThrottle;
    packetThrottleLimit = kPacketThrottleScale;
    packetThrottleCounter = 0;
    packetThrottleEpoch = 0;
    packetThrottleAcceleration = kPacketThrottleAcceleration;
    packetThrottleDeceleration = kPacketThrottleDeceleration;
    packetThrottleInterval = kPacketThrottleInterval;
    pingInterval = kPingInterval;
    timeoutLimit = kTimeoutLimit;
    timeoutMinimum = kTimeoutMinimum;
    timeoutMaximum = kTimeoutMaximum;
    lastRoundTripTime = kRoundTripTime;
    lowestRoundTripTime = kRoundTripTime;
    lastRoundTripTimeVariance = 0;
    highestRoundTripTimeVariance = 0;
    roundTripTime = kRoundTripTime;
    roundTripTimeVariance = 0;
    mtu = host->mtu;
    reliableDataInTransit = 0;
    outgoingReliableSequenceNumber = 0;
    windowSize = ENetProtocolLimits::kMaximumWindowSize;
    incomingUnsequencedGroup = 0;
    outgoingUnsequencedGroup = 0;
    eventData = 0;
    continueSending = false;
    std::memset(unsequencedWindow, 0, sizeof(unsequencedWindow));

    ResetQueues();
    // The releases have already lowered the total; this clears any remainder, so that the next
    // connection starts from zero.
    totalWaitingData = 0;
    outgoingLimitReached = false;
}

// Includes reliable commands that were sent but not acknowledged, so a delayed disconnect waits
// for those too.
bool ENetPeer::HasOutgoingCommands() const
{
    return !outgoingCommands.empty() || !outgoingSendReliableCommands.empty() || !sentReliableCommands.empty();
}

// Adjusts the share of unreliable packets let through, by comparing a new round trip with the last
// measured one. Returns 1 when it was faster, -1 when clearly slower, and 0 otherwise.
int ENetPeer::Throttle(uint32_t rtt)
{
    // When the variance is as large as the round trip itself, the comparison says nothing, and the
    // throttle opens to its limit.
    if (lastRoundTripTime <= lastRoundTripTimeVariance)
    {
        packetThrottle = packetThrottleLimit;
    }
    else if (rtt <= lastRoundTripTime)
    {
        packetThrottle = std::min(packetThrottle + packetThrottleAcceleration, packetThrottleLimit);
        return 1;
    }
    else if (rtt > lastRoundTripTime + 2 * lastRoundTripTimeVariance)
    {
        packetThrottle = packetThrottle > packetThrottleDeceleration ? packetThrottle - packetThrottleDeceleration : 0;
        return -1;
    }
    return 0;
}

// Empties all queues and removes the channels, so after this just connection-wide commands can be
// queued. Iterators and pointers into the peer's queues become invalid.
void ENetPeer::ResetQueues()
{
    // dispatchEntry is valid just while needsDispatch is set. Leaving the entry behind would have
    // the host dispatch a peer with nothing to deliver.
    if (needsDispatch)
    {
        host->dispatchQueue.erase(dispatchEntry);
        needsDispatch = false;
    }
    acknowledgements.clear();
    ReleaseOutgoing(sentReliableCommands);
    ReleaseOutgoing(outgoingCommands);
    ReleaseOutgoing(outgoingSendReliableCommands);
    totalOutgoingData = 0;
    ReleaseIncomingList(dispatchedCommands);
    for (ENetChannel& channel : channels)
    {
        ReleaseIncomingList(channel.incomingReliableCommands);
        ReleaseIncomingList(channel.incomingUnreliableCommands);
    }
    channels.clear();
}

// Must be called before the state becomes connected, since the test is what keeps a peer from
// being counted twice.
void ENetPeer::OnConnect()
{
    if (state != ENET_PEER_STATE_CONNECTED && state != ENET_PEER_STATE_DISCONNECT_LATER)
    {
        if (incomingBandwidth != 0)
            ++host->bandwidthLimitedPeers;
        ++host->connectedPeers;
    }
}

// Mirrors OnConnect and must see the same incomingBandwidth, or bandwidthLimitedPeers drifts.
void ENetPeer::OnDisconnect()
{
    if (state == ENET_PEER_STATE_CONNECTED || state == ENET_PEER_STATE_DISCONNECT_LATER)
    {
        if (incomingBandwidth != 0)
            --host->bandwidthLimitedPeers;
        --host->connectedPeers;
    }
}

// Keeps a peer in the host's dispatch queue at most once, and remembers its entry so that
// ResetQueues can remove it directly.
void ENetPeer::QueueDispatch()
{
    if (needsDispatch)
        return;
    dispatchEntry = host->dispatchQueue.insert(host->dispatchQueue.end(), this);
    needsDispatch = true;
}

ENetConnectFields ENetPeer::AnnouncedFields(uint32_t announcedWindowSize) const
{
    ENetConnectFields fields;
    // The fields are written from the remote's point of view: the id it sends to is the one this
    // side receives under.
    fields.outgoingPeerID = incomingPeerID;
    fields.mtu = mtu;
    fields.windowSize = announcedWindowSize;
    fields.channelCount = ChannelCount();
    fields.incomingBandwidth = host->incomingBandwidth;
    fields.outgoingBandwidth = host->outgoingBandwidth;
    fields.packetThrottleInterval = packetThrottleInterval;
    fields.packetThrottleAcceleration = packetThrottleAcceleration;
    fields.packetThrottleDeceleration = packetThrottleDeceleration;
    fields.connectID = connectID;
    return fields;
}

// Takes a reference for the command and returns the queued copy, from which callers can go on.
ENetOutgoingCommand* ENetPeer::QueueOutgoingCommand(const ENetProtocol& command, ENetPacket* packet, uint32_t offset,
                                                    uint16_t length)
{
    ENetOutgoingCommand outgoing;
    outgoing.command = command;
    outgoing.fragmentOffset = offset;
    outgoing.fragmentLength = length;
    outgoing.packet = packet;
    if (packet != nullptr)
        ++packet->referenceCount;
    SetupOutgoingCommand(std::move(outgoing));
    // Must match the choice of list at the end of SetupOutgoingCommand, or back() would return
    // another command.
    bool reliableSend = command.NeedsAcknowledge() && packet != nullptr;
    return reliableSend ? &outgoingSendReliableCommands.back() : &outgoingCommands.back();
}

// Numbers a command, charges its packet and appends it to the right queue. The caller has already
// taken the packet reference. The order of calls fixes the sequence numbers, so fragments must be
// passed in order and without other commands between them.
void ENetPeer::SetupOutgoingCommand(ENetOutgoingCommand&& outgoing)
{
    ENetProtocol& command = outgoing.command;
    outgoingDataTotal += static_cast<uint32_t>(command.Size() + outgoing.fragmentLength);

    if (command.ChannelId() == 0xFF)
    {
        ++outgoingReliableSequenceNumber;
        outgoing.reliableSequenceNumber = outgoingReliableSequenceNumber;
        outgoing.unreliableSequenceNumber = 0;
    }
    else
    {
        ENetChannel& channel = channels[command.ChannelId()];
        if (command.NeedsAcknowledge())
        {
            ++channel.outgoingReliableSequenceNumber;
            // Unreliable numbers restart after each reliable command. After reliable 5, two
            // unreliable packets get 5/1 and 5/2; a reliable 6 follows, and the next unreliable
            // one is 6/1.
            channel.outgoingUnreliableSequenceNumber = 0;
            outgoing.reliableSequenceNumber = channel.outgoingReliableSequenceNumber;
            outgoing.unreliableSequenceNumber = 0;
        }
        else if (command.CommandByte() & kENetCommandFlagUnsequenced)
        {
            ++outgoingUnsequencedGroup;
            outgoing.reliableSequenceNumber = 0;
            outgoing.unreliableSequenceNumber = 0;
        }
        else
        {
            // The first fragment steps the number and the rest share it, which matches the start
            // number that Send wrote into them.
            if (outgoing.fragmentOffset == 0)
                ++channel.outgoingUnreliableSequenceNumber;
            outgoing.reliableSequenceNumber = channel.outgoingReliableSequenceNumber;
            outgoing.unreliableSequenceNumber = channel.outgoingUnreliableSequenceNumber;
        }
    }

    if (outgoing.packet != nullptr)
        totalOutgoingData += CommandCharge(outgoing);
    outgoing.sendAttempts = 0;
    outgoing.sentTime = 0;
    // Zero tells CheckOutgoingCommands to work out a timeout from the round trip at the first
    // send.
    outgoing.roundTripTimeout = 0;
    command.Set16(ENetField::kReliableSequenceNumber, outgoing.reliableSequenceNumber);
    // A count across the whole host, not a clock; it lets the two queues be merged again in the
    // order of queueing.
    outgoing.queueTime = ++host->totalQueued;

    if (command.Number() == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE)
        command.Set16(ENetField::kUnreliableSequenceNumber, outgoing.unreliableSequenceNumber);
    else if (command.Number() == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED)
        command.Set16(ENetField::kUnsequencedGroup, outgoingUnsequencedGroup);

    // Reliable commands with a packet have a queue of their own, so that a full window can hold
    // them back without stopping the others.
    if (command.NeedsAcknowledge() && outgoing.packet != nullptr)
        outgoingSendReliableCommands.push_back(std::move(outgoing));
    else
        outgoingCommands.push_back(std::move(outgoing));
}

ENetIncomingCommand* ENetPeer::QueueIncomingCommand(const ENetProtocol& command, uint16_t reliableSequenceNumber,
                                                    const void* data, size_t dataLength, uint32_t flags,
                                                    uint32_t fragmentCount)
{
    auto discard = [&]() -> ENetIncomingCommand* { return fragmentCount > 0 ? nullptr : &g_discardedCommand; };

    if (state == ENET_PEER_STATE_DISCONNECT_LATER)
        return discard();

    ENetChannel& channel = channels[command.ChannelId()];
    uint8_t number = command.Number();
    uint16_t unreliableSequenceNumber = 0;
    if (number != ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED && !channel.InReceiveWindow(reliableSequenceNumber))
        return discard();

    ENetIncomingList* list = nullptr;
    switch (number)
    {
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        // This is the number delivered last, so the command is a repeat.
        if (reliableSequenceNumber == channel.incomingReliableSequenceNumber)
            return discard();
        list = &channel.incomingReliableCommands;
        break;
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        if (channel.incomingUnreliableCommands.size() >= kMaximumWaitingUnreliableCommands)
            return discard();
        unreliableSequenceNumber = command.Get16(ENetField::kUnreliableSequenceNumber);
        // Behind the same reliable command, an unreliable one that is not newer than the last
        // delivered is late or repeated.
        if (reliableSequenceNumber == channel.incomingReliableSequenceNumber &&
            unreliableSequenceNumber <= channel.incomingUnreliableSequenceNumber)
            return discard();
        list = &channel.incomingUnreliableCommands;
        break;
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        list = &channel.incomingUnreliableCommands;
        break;
    default:
        return discard();
    }

    auto position = list->end();
    if (number != ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED)
    {
        ENetIncomingPlace place = channel.FindPlace(*list, reliableSequenceNumber, unreliableSequenceNumber);
        if (place.match != nullptr)
            return discard();
        position = place.position;
    }

    // Fragments are counted at the total they announce before anything is
    // allocated, and the buffer is left for them to fill, so that an announced
    // packet commits memory only as its bytes arrive.
    size_t charge = WaitingCharge(dataLength);
    // Unlike the outgoing limit, this one makes no exception for an empty queue: a packet charged
    // above the maximum is refused outright.
    if (charge > host->maximumWaitingData - std::min(totalWaitingData, host->maximumWaitingData))
        return nullptr;
    if (fragmentCount > ENetProtocolLimits::kMaximumFragmentCount)
        return nullptr;

    ENetPacket* packet = fragmentCount > 0 ? ENetPacket::CreateUnfilled(dataLength, flags)
                                           : ENetPacket::Create(data, dataLength, flags);
    if (packet == nullptr)
        return nullptr;

    auto inserted = list->emplace(position);
    ENetIncomingCommand& incoming = *inserted;
    incoming.reliableSequenceNumber = reliableSequenceNumber;
    incoming.unreliableSequenceNumber = unreliableSequenceNumber;
    incoming.commandNumber = number;
    incoming.channelId = command.ChannelId();
    incoming.fragmentCount = fragmentCount;
    incoming.fragmentsRemaining = fragmentCount;
    incoming.packet = packet;
    if (fragmentCount > 0)
    {
        incoming.fragmentState = std::make_unique<ENetFragmentState>();
        // Rounds up to whole words: 33 fragments need two.
        incoming.fragmentState->received.assign((fragmentCount + 31) / 32, 0);
    }
    // A new packet starts with no references; this one belongs to the queue and is given back by
    // Receive or ReleaseIncoming.
    ++packet->referenceCount;
    totalWaitingData += charge;

    // An unfinished fragmented packet stays queued, while a complete one may go out here with
    // others that waited for it. The record moves between lists without being copied, so the
    // returned pointer holds.
    if (number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT || number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE)
        DispatchIncomingReliableCommands(channel, &incoming);
    else
        DispatchIncomingUnreliableCommands(channel, &incoming);
    return &incoming;
}

// Delivers reliable packets in sequence until one is missing or unfinished. With 7 delivered and
// 8, 9 and 11 queued, 8 and 9 go out and 11 waits for 10.
void ENetPeer::DispatchIncomingReliableCommands(ENetChannel& channel, const ENetIncomingCommand* queued)
{
    ENetIncomingList& list = channel.incomingReliableCommands;
    bool advanced = false;
    bool delivered = false;
    while (!list.empty())
    {
        auto first = list.begin();
        // The cast makes 0 follow 65535.
        if (first->fragmentsRemaining > 0 ||
            first->reliableSequenceNumber != static_cast<uint16_t>(channel.incomingReliableSequenceNumber + 1))
            break;
        channel.incomingReliableSequenceNumber = first->reliableSequenceNumber;
        // A fragmented packet uses one number for each fragment: three fragments starting at 8
        // move the channel to 10, and 11 is expected next.
        if (first->fragmentCount > 0)
            channel.incomingReliableSequenceNumber += static_cast<uint16_t>(first->fragmentCount - 1);
        advanced = true;
        if (first->IsWhole())
        {
            dispatchedCommands.splice(dispatchedCommands.end(), list, first);
            delivered = true;
        }
        else
            // Every fragment came but they left holes: the packet is dropped and
            // the channel moves on past its sequence numbers.
            ReleaseIncoming(list, first);
    }
    if (!advanced)
        return;
    // The sender restarts its unreliable numbers after a reliable command, so the receiver must
    // too, before the waiting ones are looked at below.
    channel.incomingUnreliableSequenceNumber = 0;
    if (delivered)
        QueueDispatch();
    if (!channel.incomingUnreliableCommands.empty())
        DispatchIncomingUnreliableCommands(channel, queued);
}

// Delivers the unreliable packets that belong to the channel's current reliable number, drops
// those that came too late, and leaves the ones that still wait for a reliable command.
void ENetPeer::DispatchIncomingUnreliableCommands(ENetChannel& channel, const ENetIncomingCommand* queued)
{
    ENetIncomingList& list = channel.incomingUnreliableCommands;
    std::vector<ENetIncomingList::iterator> incomplete;
    bool delivered = false;
    // The record just queued is kept even when it is stale, because QueueIncomingCommand still
    // returns its address.
    auto release = [&](ENetIncomingList::iterator it) {
        if (&*it != queued)
            ReleaseIncoming(list, it);
    };

    for (auto it = list.begin(); it != list.end();)
    {
        // Taken first, since the current entry may be moved to another list or erased.
        auto next = std::next(it);
        if (it->commandNumber == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED)
        {
            dispatchedCommands.splice(dispatchedCommands.end(), list, it);
            delivered = true;
        }
        else if (it->reliableSequenceNumber == channel.incomingReliableSequenceNumber)
        {
            // Unfinished packets are noted, not dropped, because their missing fragments may still
            // come if nothing newer is complete.
            if (it->fragmentsRemaining > 0)
                incomplete.push_back(it);
            else if (!it->IsWhole())
                release(it);
            else
            {
                // A later packet is out, so the older unfinished ones never will be.
                for (auto old : incomplete)
                    release(old);
                incomplete.clear();
                channel.incomingUnreliableSequenceNumber = it->unreliableSequenceNumber;
                dispatchedCommands.splice(dispatchedCommands.end(), list, it);
                delivered = true;
            }
        }
        else
        {
            // This command waits for a reliable one that has not come. The list is sorted, so the
            // sequenced ones behind it would wait as well.
            if (channel.InReceiveWindow(it->reliableSequenceNumber))
                break;
            release(it);
        }
        it = next;
    }
    if (delivered)
        QueueDispatch();
}

// Notes an acknowledgement for SendAcknowledgements to send. Returns false if the channel
// withholds it, in which case nothing is queued. Commands outside the channels, such as 0xFF, skip
// that test.
bool ENetPeer::QueueAcknowledgement(const ENetProtocol& command, uint16_t sentTime)
{
    uint16_t sequenceNumber = command.ReliableSequenceNumber();
    if (command.ChannelId() < channels.size())
    {
        if (channels[command.ChannelId()].WithholdsAcknowledgement(sequenceNumber))
            return false;
    }
    outgoingDataTotal += static_cast<uint32_t>(ENetCommandSize(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE));
    // The command number is kept so that SendAcknowledgements can recognize the answer to a
    // disconnect.
    acknowledgements.push_back({sentTime, sequenceNumber, command.ChannelId(), command.Number()});
    return true;
}

void ENetPeer::ReleaseIncoming(ENetIncomingList& list, ENetIncomingList::iterator it)
{
    // Waiting data shrinks for every command that goes, delivered or not, so an
    // abandoned packet cannot hold the peer at its limit for good.
    if (it->packet != nullptr)
    {
        // The charge is read from the packet, so this must come before the packet can be
        // destroyed.
        totalWaitingData -= std::min(totalWaitingData, WaitingCharge(it->packet->dataLength));
        if (--it->packet->referenceCount == 0)
            ENetPacket::Destroy(it->packet);
    }
    list.erase(it);
}

void ENetPeer::ReleaseIncomingList(ENetIncomingList& list)
{
    while (!list.empty())
        ReleaseIncoming(list, list.begin());
}
