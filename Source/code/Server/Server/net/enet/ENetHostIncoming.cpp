// ENetHost, receiving: reading datagrams from the socket, finding their peer and
// handling each command they carry.
#include <algorithm>
#include <cstring>

#include "net/enet/ENet.h"
#include "net/enet/ENetHost.h"

namespace
{
using namespace ENetPeerDefaults;
using namespace ENetProtocolLimits;

// The window size one side may use towards a remote with the given bandwidths.
uint32_t WindowFor(uint32_t localBandwidth, uint32_t remoteBandwidth)
{
    // With both bandwidths 0 nothing limits the window. With one of them 0, std::max picks the
    // other, since 0 means no stated limit; with both set, the slower side decides. So 0 and 50000
    // give 50000, while 20000 and 50000 give 20000.
    if (localBandwidth == 0 && remoteBandwidth == 0)
        return kMaximumWindowSize;
    uint32_t bandwidth = (localBandwidth == 0 || remoteBandwidth == 0) ? std::max(localBandwidth, remoteBandwidth)
                                                                       : std::min(localBandwidth, remoteBandwidth);
    // The division comes first and drops its remainder, so a bandwidth below kWindowSizeScale
    // gives 0 before the clamp.
    return ClampWindowSize(bandwidth / kWindowSizeScale * kMinimumWindowSize);
}

// Picks the session id after the requested one, or after the current one when the request is 0xFF,
// and steps over the id in use. With a mask of 3, a current id of 3 wraps to 0, and if 0 is in use
// the result is 1.
uint8_t NextSessionId(uint8_t requested, uint8_t current, uint8_t inUse)
{
    constexpr uint8_t kSessionIdMask = kENetHeaderSessionMask >> kENetHeaderSessionShift;
    uint8_t id = requested == 0xFF ? current : requested;
    id = (id + 1) & kSessionIdMask;
    // One more step is enough, because there is a single id to avoid.
    if (id == inUse)
        id = (id + 1) & kSessionIdMask;
    return id;
}

// The states in which a peer's data, pings and settings are accepted. A peer in DISCONNECT_LATER
// counts, because it stays open until its outgoing commands are done.
bool IsDataState(ENetPeerState state)
{
    return state == ENET_PEER_STATE_CONNECTED || state == ENET_PEER_STATE_DISCONNECT_LATER;
}

// A fragment command's fields in host form. The 16-bit length is held in 32 bits, so it can be
// compared with the total length and offset without mixing types.
struct FragmentFields
{
    uint16_t startSequenceNumber = 0;
    uint32_t length = 0;
    uint32_t count = 0;
    uint32_t number = 0;
    uint32_t totalLength = 0;
    uint32_t offset = 0;
};

// Serves both fragment commands, which share one layout. The values are as the remote sent them,
// so they must pass FragmentIsValid before they are used to place bytes.
FragmentFields ReadFragment(const ENetProtocol& command)
{
    FragmentFields fields;
    fields.startSequenceNumber = command.Get16(ENetField::kFragmentStartSequenceNumber);
    fields.length = command.Get16(ENetField::kFragmentDataLength);
    fields.count = command.Get32(ENetField::kFragmentCount);
    fields.number = command.Get32(ENetField::kFragmentNumber);
    fields.totalLength = command.Get32(ENetField::kFragmentTotalLength);
    fields.offset = command.Get32(ENetField::kFragmentOffset);
    return fields;
}

// The same checks for reliable and unreliable fragments: a fragment with no
// bytes, or more fragments than bytes, can never make a sound packet.
bool FragmentIsValid(const FragmentFields& fragment, size_t maximumPacketSize)
{
    // The offset is tested against the total before the subtraction, which would otherwise wrap.
    // Subtracting also avoids offset + length, which could overflow 32 bits. With a total of 1000
    // and an offset of 900, a length of 100 passes and 101 fails. A count of 0 fails too, as no
    // number is below it.
    return fragment.length > 0 && fragment.count <= kMaximumFragmentCount && fragment.number < fragment.count &&
           fragment.totalLength <= maximumPacketSize && fragment.totalLength >= fragment.count &&
           fragment.offset < fragment.totalLength && fragment.length <= fragment.totalLength - fragment.offset;
}

// A fragment joins a queued start only when both describe the same packet.
bool BelongsTo(const FragmentFields& fragment, const ENetIncomingCommand& start, uint8_t commandNumber)
{
    // The command number is compared because a whole packet can sit in the same list under the
    // same sequence number.
    return start.commandNumber == commandNumber && fragment.totalLength == start.packet->dataLength &&
           fragment.count == start.fragmentCount;
}

// Relies on the caller having run FragmentIsValid, and on the packet being totalLength bytes long,
// which BelongsTo or the queueing of the start ensures. When AddFragment refuses a fragment, the
// packet's bytes stay as they are.
void CopyFragment(ENetIncomingCommand& start, const FragmentFields& fragment, const uint8_t* data)
{
    if (!start.AddFragment(fragment.number, fragment.offset, fragment.length))
        return;
    std::memcpy(start.packet->data + fragment.offset, data, fragment.length);
}
}

// Handles datagrams one at a time from a batch that outlives the call. Returns -1 when the socket
// fails, 0 when the pass is over, or whatever non-zero result a datagram gave. On such an early
// return the rest of the batch stays for the next call.
int ENetHost::ReceiveIncomingCommands(ENetEvent* event)
{
    // The cap hands control back to the caller even while datagrams keep arriving.
    for (int datagram = 0; datagram < ENetHostDefaults::kDatagramsPerPass; ++datagram)
    {
        if (batchNext == batchCount)
        {
            // What came since a short batch waits for the next pass, which
            // polls the socket first.
            if (batchEmptiedSocket)
            {
                batchEmptiedSocket = false;
                return 0;
            }
            int count = ENetSocket::ReceiveBatch(socket, batchAddresses, &packetData[0][0], sizeof(packetData[0]),
                                                 batchLengths, kReceiveBatch);
            // This must come before the test for negative counts: -2 costs one turn of the loop
            // but does not end the pass as an error.
            if (count == -2)
                continue;
            if (count < 0)
                return -1;
            if (count == 0)
                return 0;
            batchCount = static_cast<size_t>(count);
            batchNext = 0;
            // A batch that did not fill is taken to mean the socket had no more. After a full one
            // the flag stays false, so the loop reads the socket again in the same pass.
            batchEmptiedSocket = batchCount < kReceiveBatch;
        }

        size_t index = batchNext++;
        // These members are the hidden input of the handlers below: the sender's address for
        // finding or choosing a peer, the data and length for taking payloads. receivedData points
        // into packetData, which is refilled only after the whole batch has been handled.
        receivedAddress = batchAddresses[index];
        receivedData = packetData[index];
        receivedDataLength = batchLengths[index];
        // Counted before any check, so datagrams that are then dropped are in the totals too.
        totalReceivedData += static_cast<uint32_t>(receivedDataLength);
        ++totalReceivedPackets;

        if (int result = HandleIncomingCommands(event); result != 0)
            return result;
    }
    return 0;
}

// A null result with drop false means the sender used kMaximumPeerId, the id of a remote that has
// no slot yet. When drop is true the datagram must be ignored, even though a peer may still be
// returned, so the caller has to look at drop first.
ENetPeer* ENetHost::FindDatagramPeer(uint16_t peerID, uint8_t sessionID, bool& drop)
{
    drop = false;
    if (peerID == kMaximumPeerId)
        return nullptr;
    // The id comes straight from the datagram, so it is checked before it indexes peers.
    if (peerID >= peerCount)
    {
        drop = true;
        return nullptr;
    }
    ENetPeer& peer = peers[peerID];
    // A peer that moved to another address or port is a stranger: there is no
    // broadcast exception, and the session id must fit once it is known.
    if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE ||
        !receivedAddress.SameEndpoint(peer.address) ||
        (peer.outgoingPeerID < kMaximumPeerId && sessionID != peer.incomingSessionID))
        drop = true;
    return &peer;
}

// Walks the commands of one datagram. A malformed command ends the walk but is no error for the
// host: what came before it stays in effect and the result is 0. The result is 1 only when the
// event has been filled.
int ENetHost::HandleIncomingCommands(ENetEvent* event)
{
    if (receivedDataLength < kENetHeaderShortSize)
        return 0;

    // The word is big-endian and packs flags, session id and peer id. With masks 0xC000 for flags
    // and 0x3000 for the session, 0x9005 splits into flags 0x8000, session 1 and peer 5.
    uint16_t peerWord = static_cast<uint16_t>((receivedData[0] << 8) | receivedData[1]);
    uint8_t sessionID = (peerWord & kENetHeaderSessionMask) >> kENetHeaderSessionShift;
    uint16_t flags = peerWord & kENetHeaderFlagMask;
    uint16_t peerID = peerWord & ~(kENetHeaderFlagMask | kENetHeaderSessionMask);
    size_t headerSize = (flags & kENetHeaderFlagSentTime) ? kENetHeaderSize : kENetHeaderShortSize;

    bool drop = false;
    ENetPeer* peer = FindDatagramPeer(peerID, sessionID, drop);
    // There is no decompression here, so a compressed datagram is dropped whole.
    if (drop || (flags & kENetHeaderFlagCompressed))
        return 0;
    if (peer != nullptr)
        peer->incomingDataTotal += static_cast<uint32_t>(receivedDataLength);

    uint16_t sentTime = 0;
    // If the flag is set but the datagram is too short for the full header, sentTime stays 0. It
    // does no harm, since current then starts beyond end and the loop never runs.
    if ((flags & kENetHeaderFlagSentTime) && receivedDataLength >= kENetHeaderSize)
        sentTime = static_cast<uint16_t>((receivedData[2] << 8) | receivedData[3]);

    const uint8_t* current = receivedData + headerSize;
    const uint8_t* end = receivedData + receivedDataLength;
    while (current < end)
    {
        if (current + kENetCommandHeaderSize > end)
            break;
        // The first byte fixes the command's size. A size of 0 means the number is unknown, and
        // then there is no telling where the next command begins.
        size_t commandSize = ENetCommandSize(current[0]);
        if (commandSize == 0 || current + commandSize > end)
            break;
        ENetProtocol command = ENetProtocol::FromWire(current, commandSize);
        // current now stands at the command's payload, if it has one. The handlers that carry data
        // move it further by reference, so the next turn starts at the next command.
        current += commandSize;
        if (peer == nullptr && command.Number() != ENET_PROTOCOL_COMMAND_CONNECT)
            break;

        // A failed command ends the datagram and gets no acknowledgement. Handlers return 0 for
        // repeats they ignore, so that those are still acknowledged: the first acknowledgement may
        // have been lost, and the remote would go on resending.
        if (HandleCommand(event, peer, command, current) != 0)
            break;

        if (!command.NeedsAcknowledge())
            continue;
        // An acknowledgement echoes the sent time so that the remote can measure its round trip;
        // without one there is nothing to echo.
        if (!(flags & kENetHeaderFlagSentTime))
            break;
        // The state is read after the handler ran, because the handler may have changed it. A
        // fresh connect is now in ACKNOWLEDGING_CONNECT and gets no acknowledgement: the verify
        // connect is its answer.
        switch (peer->state)
        {
        case ENET_PEER_STATE_DISCONNECTING:
        case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
        case ENET_PEER_STATE_DISCONNECTED:
        case ENET_PEER_STATE_ZOMBIE:
            break;
        // Here the remote is repeating its disconnect, and that is the one command still worth an
        // answer.
        case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
            if (command.Number() == ENET_PROTOCOL_COMMAND_DISCONNECT)
                peer->QueueAcknowledgement(command, sentTime);
            break;
        default:
            peer->QueueAcknowledgement(command, sentTime);
            break;
        }
    }
    return (event != nullptr && event->type != ENET_EVENT_TYPE_NONE) ? 1 : 0;
}

// Both peer and data are references. A connect sets peer, so later commands in the same datagram
// run against the new slot. The other cases dereference peer, which holds because the loop lets
// nothing but a connect through while peer is null.
int ENetHost::HandleCommand(ENetEvent* event, ENetPeer*& peer, const ENetProtocol& command, const uint8_t*& data)
{
    switch (command.Number())
    {
    case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
        return HandleAcknowledge(event, *peer, command);
    case ENET_PROTOCOL_COMMAND_CONNECT:
        // Refuses a connect sent to an existing slot, and a second connect in one datagram.
        if (peer != nullptr)
            return -1;
        peer = HandleConnect(command);
        return peer == nullptr ? -1 : 0;
    case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
        return HandleVerifyConnect(event, *peer, command);
    case ENET_PROTOCOL_COMMAND_DISCONNECT:
        return HandleDisconnect(*peer, command);
    case ENET_PROTOCOL_COMMAND_PING:
        return HandlePing(*peer);
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        return HandleSendReliable(*peer, command, data);
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        return HandleSendUnreliable(*peer, command, data);
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        return HandleSendUnsequenced(*peer, command, data);
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        return HandleSendFragment(*peer, command, data);
    case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
        return HandleBandwidthLimit(*peer, command);
    case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
        return HandleThrottleConfigure(*peer, command);
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        return HandleSendUnreliableFragment(*peer, command, data);
    default:
        return -1;
    }
}

// The slot for a connect from the datagram's sender: the first free one, else
// the one whose verify connect has waited longest. None for a repeat of a
// connect already taken, for a sender whose address holds or has lately taken
// its share of unverified slots, and when every slot is connected.
ENetPeer* ENetHost::ChooseConnectSlot(uint32_t connectID)
{
    ENetPeer* freeSlot = nullptr;
    ENetPeer* oldestUnverified = nullptr;
    size_t duplicates = 0;
    size_t unverifiedOfOrigin = 0;
    // The scan goes on after a free slot is found, because the repeat check and both counts need
    // every slot.
    for (size_t i = 0; i < peerCount; ++i)
    {
        ENetPeer& current = peers[i];
        if (current.state == ENET_PEER_STATE_DISCONNECTED)
        {
            if (freeSlot == nullptr)
                freeSlot = &current;
            continue;
        }
        // These are connects this host started itself, so they do not count against the sender.
        if (current.state == ENET_PEER_STATE_CONNECTING)
            continue;
        if (current.address.SameHost(receivedAddress))
        {
            // The same address, port and connect id mean a resent connect. Without this test each
            // resend would take another slot.
            if (current.address.port == receivedAddress.port && current.connectID == connectID)
                return nullptr;
            ++duplicates;
        }
        if (current.state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT)
            continue;
        if (current.address.SameOrigin(receivedAddress))
            ++unverifiedOfOrigin;
        // unverifiedOrder grows with each accepted connect, so the smallest value is the oldest.
        if (oldestUnverified == nullptr || current.unverifiedOrder < oldestUnverified->unverifiedOrder)
            oldestUnverified = &current;
    }
    if (duplicates >= duplicatePeers || unverifiedOfOrigin >= unverifiedPerAddress)
        return nullptr;
    ENetPeer* slot = freeSlot != nullptr ? freeSlot : oldestUnverified;
    // The ledger comes last, so a connect refused for another reason is not charged to its
    // address.
    if (slot == nullptr || !connectLedger.Take(receivedAddress, serviceTime, UnverifiedTakeCost(), unverifiedTimeout))
        return nullptr;
    return slot;
}

// Splits the time-out evenly over the slots one address may hold: 10000 ms and 4 slots make each
// take cost 2500. std::max guards against dividing by 0. The refund in HandleAcknowledge uses the
// same figure, so a take and its refund cancel out.
uint32_t ENetHost::UnverifiedTakeCost() const
{
    return unverifiedTimeout / static_cast<uint32_t>(std::max<size_t>(unverifiedPerAddress, 1));
}

// Fills a slot from the connect's fields and queues the verify connect. The peer is not connected
// yet: that waits until HandleAcknowledge sees the verify connect acknowledged. Null means
// refused, and nothing is sent back.
ENetPeer* ENetHost::HandleConnect(const ENetProtocol& command)
{
    ENetConnectFields remote = ENetConnectFields::Read(command);
    if (remote.channelCount < kMinimumChannelCount || remote.channelCount > kMaximumChannelCount)
        return nullptr;

    ENetPeer* peer = ChooseConnectSlot(remote.connectID);
    if (peer == nullptr)
        return nullptr;
    // A displaced peer never connected, so its remote hears nothing: its own
    // connect times out, as it would against a full host.
    if (peer->state != ENET_PEER_STATE_DISCONNECTED)
        peer->Reset();

    uint32_t channelCount = std::min<uint32_t>(remote.channelCount, static_cast<uint32_t>(channelLimit));
    // Cleared before resizing so that each channel starts fresh; resize alone would keep the
    // sequence numbers of the slot's last use.
    peer->channels.clear();
    peer->channels.resize(channelCount);
    peer->state = ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
    peer->unverifiedSince = serviceTime;
    // A counter beside the time, because several connects can arrive at the same serviceTime and
    // still need an order.
    peer->unverifiedOrder = ++unverifiedConnects;
    peer->connectID = remote.connectID;
    peer->address = receivedAddress;
    peer->mtu = mtu;
    peer->outgoingPeerID = remote.outgoingPeerID;
    peer->incomingBandwidth = remote.incomingBandwidth;
    peer->outgoingBandwidth = remote.outgoingBandwidth;
    peer->packetThrottleInterval = remote.packetThrottleInterval;
    peer->packetThrottleAcceleration = remote.packetThrottleAcceleration;
    peer->packetThrottleDeceleration = remote.packetThrottleDeceleration;
    // Kept here until NotifyConnect hands it out with the connect event.
    peer->eventData = command.Get32(ENetField::kConnectData);

    // The names cross over: the remote's incoming id is this side's outgoing id. Both step on from
    // what the slot holds, so datagrams of an earlier connection fail the session check in
    // FindDatagramPeer.
    uint8_t incomingSessionID = NextSessionId(remote.incomingSessionID, peer->outgoingSessionID, peer->outgoingSessionID);
    peer->outgoingSessionID = incomingSessionID;
    uint8_t outgoingSessionID = NextSessionId(remote.outgoingSessionID, peer->incomingSessionID, peer->incomingSessionID);
    peer->incomingSessionID = outgoingSessionID;

    // The remote's value is clamped first, then the smaller side wins: 1400 here and 1000 there
    // give 1000, if both lie within the limits.
    peer->mtu = std::min(peer->mtu, std::clamp(remote.mtu, kMinimumMtu, kMaximumMtu));
    // This window governs sending to the remote, so it pairs our outgoing bandwidth with its
    // incoming one. The window worked out next is for the other direction and is announced to the
    // remote.
    peer->windowSize = WindowFor(outgoingBandwidth, peer->incomingBandwidth);

    uint32_t windowSize = incomingBandwidth == 0 ? kMaximumWindowSize
                                                 : incomingBandwidth / kWindowSizeScale * kMinimumWindowSize;
    windowSize = ClampWindowSize(std::min(windowSize, remote.windowSize));

    ENetConnectFields fields = peer->AnnouncedFields(windowSize);
    // The negotiated ids replace whatever AnnouncedFields put there, as the remote adopts them
    // unchanged.
    fields.incomingSessionID = incomingSessionID;
    fields.outgoingSessionID = outgoingSessionID;
    ENetProtocol verify;
    // Channel 0xFF stands for the peer itself rather than one of its channels. The acknowledge
    // flag is essential, since that acknowledgement completes the connection.
    verify.SetHeader(ENET_PROTOCOL_COMMAND_VERIFY_CONNECT | kENetCommandFlagAcknowledge, 0xFF);
    fields.Write(verify);
    peer->QueueOutgoingCommand(verify, nullptr, 0, 0);
    return peer;
}

int ENetHost::HandleVerifyConnect(ENetEvent* event, ENetPeer& peer, const ENetProtocol& command)
{
    // A repeat that arrives after the connection is made changes nothing, but returning 0 lets it
    // be acknowledged again.
    if (peer.state != ENET_PEER_STATE_CONNECTING)
        return 0;

    ENetConnectFields remote = ENetConnectFields::Read(command);
    // The remote must echo the throttle settings and connect id this side sent. A mismatch means
    // the answer does not fit this attempt, and the attempt is given up.
    if (remote.channelCount < kMinimumChannelCount || remote.channelCount > kMaximumChannelCount ||
        remote.packetThrottleInterval != peer.packetThrottleInterval ||
        remote.packetThrottleAcceleration != peer.packetThrottleAcceleration ||
        remote.packetThrottleDeceleration != peer.packetThrottleDeceleration || remote.connectID != peer.connectID)
    {
        peer.eventData = 0;
        DispatchState(peer, ENET_PEER_STATE_ZOMBIE);
        return -1;
    }

    // The verify connect doubles as the acknowledgement of our connect, the first reliable command
    // on 0xFF. Left in the sent list, the connect would still count as unanswered.
    RemoveSentReliableCommand(peer, 1, 0xFF);
    // The channel count can only shrink; a larger answer is ignored.
    if (remote.channelCount < peer.channels.size())
        peer.channels.resize(remote.channelCount);
    peer.outgoingPeerID = remote.outgoingPeerID;
    peer.incomingSessionID = remote.incomingSessionID;
    peer.outgoingSessionID = remote.outgoingSessionID;
    peer.mtu = std::min(peer.mtu, std::clamp(remote.mtu, kMinimumMtu, kMaximumMtu));
    peer.windowSize = std::min(peer.windowSize, ClampWindowSize(remote.windowSize));
    peer.incomingBandwidth = remote.incomingBandwidth;
    peer.outgoingBandwidth = remote.outgoingBandwidth;
    NotifyConnect(peer, event);
    return 0;
}

// Updates the round trip figures, removes the acknowledged command and then moves the peer's state
// on, depending on which command that was.
int ENetHost::HandleAcknowledge(ENetEvent* event, ENetPeer& peer, const ENetProtocol& command)
{
    if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE)
        return 0;

    // Only the low 16 bits of the sent time travel: widen them against our clock.
    uint32_t receivedSentTime = command.Get16(ENetField::kAckReceivedSentTime);
    // With serviceTime 0x20010 and a received 0xFFF0, this gives 0x2FFF0, which lies ahead of the
    // clock. The low half has wrapped since sending, so the next step takes off 0x10000 and leaves
    // 0x1FFF0, a round trip of 32 ms.
    receivedSentTime |= serviceTime & 0xFFFF0000;
    if ((receivedSentTime & 0x8000) > (serviceTime & 0x8000))
        receivedSentTime -= 0x10000;
    if (ENet::TimeLess(serviceTime, receivedSentTime))
        return 0;

    uint32_t roundTripTime = std::max<uint32_t>(ENet::TimeDifference(serviceTime, receivedSentTime), 1);
    // A lastReceiveTime of 0 marks a peer with no acknowledgement yet. Its first sample is taken
    // whole instead of being blended into a default.
    if (peer.lastReceiveTime > 0)
    {
        peer.Throttle(roundTripTime);
        // A smoothed average: the round trip moves by an eighth of the difference, the variance by
        // a quarter. From 100 with variance 20, a sample of 180 gives variance 20 - 5 + 20 = 35
        // and round trip 110. The two branches keep the unsigned difference from going below 0.
        peer.roundTripTimeVariance -= peer.roundTripTimeVariance / 4;
        if (roundTripTime >= peer.roundTripTime)
        {
            uint32_t difference = roundTripTime - peer.roundTripTime;
            peer.roundTripTimeVariance += difference / 4;
            peer.roundTripTime += difference / 8;
        }
        else
        {
            uint32_t difference = peer.roundTripTime - roundTripTime;
            peer.roundTripTimeVariance += difference / 4;
            peer.roundTripTime -= difference / 8;
        }
    }
    else
    {
        peer.roundTripTime = roundTripTime;
        peer.roundTripTimeVariance = (roundTripTime + 1) / 2;
    }
    peer.lowestRoundTripTime = std::min(peer.lowestRoundTripTime, peer.roundTripTime);
    peer.highestRoundTripTimeVariance = std::max(peer.highestRoundTripTimeVariance, peer.roundTripTimeVariance);

    // Once per throttle interval the extremes gathered so far become the last* values, and
    // gathering restarts from the current figures. An epoch of 0 means none has begun.
    if (peer.packetThrottleEpoch == 0 ||
        ENet::TimeDifference(serviceTime, peer.packetThrottleEpoch) >= peer.packetThrottleInterval)
    {
        peer.lastRoundTripTime = peer.lowestRoundTripTime;
        peer.lastRoundTripTimeVariance = std::max<uint32_t>(peer.highestRoundTripTimeVariance, 1);
        peer.lowestRoundTripTime = peer.roundTripTime;
        peer.highestRoundTripTimeVariance = peer.roundTripTimeVariance;
        peer.packetThrottleEpoch = serviceTime;
    }

    // Never stored as 0, which would make the next sample look like the first.
    peer.lastReceiveTime = std::max<uint32_t>(serviceTime, 1);
    peer.earliestTimeout = 0;

    uint16_t sequenceNumber = command.Get16(ENetField::kAckReceivedReliableSequenceNumber);
    uint8_t commandNumber = RemoveSentReliableCommand(peer, sequenceNumber, command.ChannelId());
    switch (peer.state)
    {
    case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
        // Until the verify connect is acknowledged, an acknowledgement of anything else, or of
        // nothing known, is refused.
        if (commandNumber != ENET_PROTOCOL_COMMAND_VERIFY_CONNECT)
            return -1;
        // The remote has shown that it receives at its address, so the cost charged in
        // ChooseConnectSlot is given back.
        connectLedger.Refund(peer.address, serviceTime, UnverifiedTakeCost());
        NotifyConnect(peer, event);
        break;
    case ENET_PEER_STATE_DISCONNECTING:
        if (commandNumber != ENET_PROTOCOL_COMMAND_DISCONNECT)
            return -1;
        NotifyDisconnect(peer, event);
        break;
    case ENET_PEER_STATE_DISCONNECT_LATER:
        // The postponed disconnect starts once nothing is left to send, with the data saved when
        // it was asked for.
        if (!peer.HasOutgoingCommands())
            peer.Disconnect(peer.eventData);
        break;
    default:
        break;
    }
    return 0;
}

// Ends the connection at the remote's request. Whether the slot is reset at once or kept for an
// event depends on whether this side has a connect or disconnect to hear about.
int ENetHost::HandleDisconnect(ENetPeer& peer, const ENetProtocol& command)
{
    if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE ||
        peer.state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT)
        return 0;

    peer.ResetQueues();
    // In these states this side began the connect or the disconnect, so the outcome must still be
    // reported through dispatch.
    if (peer.state == ENET_PEER_STATE_CONNECTION_SUCCEEDED || peer.state == ENET_PEER_STATE_DISCONNECTING ||
        peer.state == ENET_PEER_STATE_CONNECTING)
        DispatchState(peer, ENET_PEER_STATE_ZOMBIE);
    else if (!IsDataState(peer.state))
    {
        // A pending connection had already asked for a new bandwidth split in NotifyConnect, so
        // losing it calls for another.
        if (peer.state == ENET_PEER_STATE_CONNECTION_PENDING)
            recalculateBandwidthLimits = true;
        peer.Reset();
    }
    else if (command.NeedsAcknowledge())
        ChangeState(peer, ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT);
    else
        DispatchState(peer, ENET_PEER_STATE_ZOMBIE);

    // A slot that was just reset has no event to come, so the remote's data is kept only for the
    // others.
    if (peer.state != ENET_PEER_STATE_DISCONNECTED)
        peer.eventData = command.Get32(ENetField::kDisconnectData);
    return 0;
}

int ENetHost::HandlePing(ENetPeer& peer)
{
    // A ping has nothing to store: returning 0 lets the loop acknowledge it, and -1 withholds
    // that.
    return IsDataState(peer.state) ? 0 : -1;
}

int ENetHost::HandleBandwidthLimit(ENetPeer& peer, const ENetProtocol& command)
{
    if (!IsDataState(peer.state))
        return -1;
    // The old value is taken out of the count before it is overwritten and the new one is added
    // after. Going from 0 to 5000 adds one, 5000 to 0 removes one, and 5000 to 8000 leaves the
    // count as it was.
    if (peer.incomingBandwidth != 0)
        --bandwidthLimitedPeers;
    peer.incomingBandwidth = command.Get32(ENetField::kBandwidthIncoming);
    peer.outgoingBandwidth = command.Get32(ENetField::kBandwidthOutgoing);
    if (peer.incomingBandwidth != 0)
        ++bandwidthLimitedPeers;
    peer.windowSize = WindowFor(peer.incomingBandwidth, outgoingBandwidth);
    return 0;
}

int ENetHost::HandleThrottleConfigure(ENetPeer& peer, const ENetProtocol& command)
{
    if (!IsDataState(peer.state))
        return -1;
    // An interval of 0 makes each later acknowledgement close a throttle epoch.
    peer.packetThrottleInterval = command.Get32(ENetField::kThrottleInterval);
    peer.packetThrottleAcceleration = command.Get32(ENetField::kThrottleAcceleration);
    peer.packetThrottleDeceleration = command.Get32(ENetField::kThrottleDeceleration);
    return 0;
}

// Claims a command's payload and moves data past it. Handlers must call this before any return of
// 0, because the loop then goes on reading at data. On failure neither data nor start has changed.
bool ENetHost::TakeCommandData(const uint8_t*& data, size_t length, const uint8_t*& start) const
{
    const uint8_t* end = receivedData + receivedDataLength;
    // Compares against the bytes left rather than forming data + length, which could point past
    // the buffer.
    if (length > maximumPacketSize || length > static_cast<size_t>(end - data))
        return false;
    start = data;
    data += length;
    return true;
}

int ENetHost::HandleSendReliable(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data)
{
    if (command.ChannelId() >= peer.ChannelCount() || !IsDataState(peer.state))
        return -1;
    const uint8_t* payload = nullptr;
    if (!TakeCommandData(data, command.Get16(ENetField::kReliableDataLength), payload))
        return -1;
    size_t length = command.Get16(ENetField::kReliableDataLength);
    ENetIncomingCommand* queued = peer.QueueIncomingCommand(command, command.ReliableSequenceNumber(), payload, length,
                                                            ENET_PACKET_FLAG_RELIABLE, 0);
    // A packet that could not be queued is not acknowledged, so the remote will send it again.
    return queued == nullptr ? -1 : 0;
}

int ENetHost::HandleSendUnreliable(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data)
{
    if (command.ChannelId() >= peer.ChannelCount() || !IsDataState(peer.state))
        return -1;
    const uint8_t* payload = nullptr;
    size_t length = command.Get16(ENetField::kUnreliableDataLength);
    if (!TakeCommandData(data, length, payload))
        return -1;
    ENetIncomingCommand* queued =
        peer.QueueIncomingCommand(command, command.ReliableSequenceNumber(), payload, length, 0, 0);
    return queued == nullptr ? -1 : 0;
}

int ENetHost::HandleSendUnsequenced(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data)
{
    if (command.ChannelId() >= peer.ChannelCount() || !IsDataState(peer.state))
        return -1;
    const uint8_t* payload = nullptr;
    size_t length = command.Get16(ENetField::kUnsequencedDataLength);
    if (!TakeCommandData(data, length, payload))
        return -1;

    // Groups wrap at 16 bits, so one below the current window is read as belonging to the next
    // round. With a window size of 1024 and a base of 64512, group 5 becomes 65541, just ahead,
    // and is later cut back to 5 with base 0.
    uint32_t group = command.Get16(ENetField::kUnsequencedGroup);
    uint32_t index = group % kUnsequencedWindowSize;
    if (group < peer.incomingUnsequencedGroup)
        group += 0x10000;
    // An old group ends up here too: with base 2048, group 2000 becomes 67536 and is dropped if
    // that lies beyond the free windows.
    if (group >= uint32_t{peer.incomingUnsequencedGroup} + kFreeUnsequencedWindows * kUnsequencedWindowSize)
        return 0;
    group &= 0xFFFF;
    // The bits describe one window only, so moving to another clears them all. Within the same
    // window, a set bit means the group has already arrived.
    if (group - index != peer.incomingUnsequencedGroup)
    {
        peer.incomingUnsequencedGroup = static_cast<uint16_t>(group - index);
        std::memset(peer.unsequencedWindow, 0, sizeof(peer.unsequencedWindow));
    }
    else if (peer.unsequencedWindow[index / 32] & (1u << (index % 32)))
        return 0;

    ENetIncomingCommand* queued = peer.QueueIncomingCommand(command, command.ReliableSequenceNumber(), payload, length,
                                                            ENET_PACKET_FLAG_UNSEQUENCED, 0);
    if (queued == nullptr)
        return -1;
    // Marked only after queueing worked, so a packet that failed can still be taken if it comes
    // again.
    peer.unsequencedWindow[index / 32] |= 1u << (index % 32);
    return 0;
}

// Gathers the fragments of one reliable packet, in whatever order they arrive, in a single queued
// entry found by the start sequence number.
int ENetHost::HandleSendFragment(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data)
{
    if (command.ChannelId() >= peer.ChannelCount() || !IsDataState(peer.state))
        return -1;
    FragmentFields fragment = ReadFragment(command);
    const uint8_t* payload = nullptr;
    if (!TakeCommandData(data, fragment.length, payload))
        return -1;

    ENetChannel& channel = peer.channels[command.ChannelId()];
    // Outside the window the fragment is ignored but still acknowledged, so the remote stops
    // resending it.
    if (!channel.InReceiveWindow(fragment.startSequenceNumber))
        return 0;
    if (!FragmentIsValid(fragment, maximumPacketSize))
        return -1;

    ENetIncomingCommand* start =
        channel.FindPlace(channel.incomingReliableCommands, fragment.startSequenceNumber, 0).match;
    if (start != nullptr && !BelongsTo(fragment, *start, ENET_PROTOCOL_COMMAND_SEND_FRAGMENT))
        return -1;
    if (start == nullptr)
    {
        // The first fragment to arrive, whatever its number, creates the entry with no data and
        // the full length. Three fragments of a 2500 byte packet might then fill it at offsets
        // 2000, 0 and 1000.
        start = peer.QueueIncomingCommand(command, fragment.startSequenceNumber, nullptr, fragment.totalLength,
                                          ENET_PACKET_FLAG_RELIABLE, fragment.count);
        if (start == nullptr)
            return -1;
    }
    // The packet is already complete, so a late repeat has nothing to add.
    if (start->fragmentsRemaining == 0)
        return 0;
    CopyFragment(*start, fragment, payload);
    // The last missing piece may release this packet and others queued behind it.
    if (start->fragmentsRemaining == 0)
        peer.DispatchIncomingReliableCommands(channel, nullptr);
    return 0;
}

// Works like HandleSendFragment, but an entry is found by two numbers: the reliable sequence
// number it follows and its own start number.
int ENetHost::HandleSendUnreliableFragment(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data)
{
    if (command.ChannelId() >= peer.ChannelCount() || !IsDataState(peer.state))
        return -1;
    FragmentFields fragment = ReadFragment(command);
    const uint8_t* payload = nullptr;
    if (!TakeCommandData(data, fragment.length, payload))
        return -1;

    ENetChannel& channel = peer.channels[command.ChannelId()];
    uint16_t reliableSequenceNumber = command.ReliableSequenceNumber();
    if (!channel.InReceiveWindow(reliableSequenceNumber))
        return 0;
    // At the current reliable number, a packet no newer than the last one taken has come too late:
    // after 7, start number 7 is dropped and 8 goes on.
    if (reliableSequenceNumber == channel.incomingReliableSequenceNumber &&
        fragment.startSequenceNumber <= channel.incomingUnreliableSequenceNumber)
        return 0;
    if (!FragmentIsValid(fragment, maximumPacketSize))
        return -1;

    ENetIncomingCommand* start =
        channel.FindPlace(channel.incomingUnreliableCommands, reliableSequenceNumber, fragment.startSequenceNumber).match;
    if (start != nullptr && !BelongsTo(fragment, *start, ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT))
        return -1;
    if (start == nullptr)
    {
        start = peer.QueueIncomingCommand(command, reliableSequenceNumber, nullptr, fragment.totalLength,
                                          ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, fragment.count);
        if (start == nullptr)
            return -1;
    }
    if (start->fragmentsRemaining == 0)
        return 0;
    CopyFragment(*start, fragment, payload);
    if (start->fragmentsRemaining == 0)
        peer.DispatchIncomingUnreliableCommands(channel, nullptr);
    return 0;
}

// Reports a new connection in one of two ways: at once through the event, or, when the caller
// passed none, by queueing the peer in a state that shows which side began the connect.
void ENetHost::NotifyConnect(ENetPeer& peer, ENetEvent* event)
{
    recalculateBandwidthLimits = true;
    if (event != nullptr)
    {
        ChangeState(peer, ENET_PEER_STATE_CONNECTED);
        event->type = ENET_EVENT_TYPE_CONNECT;
        event->peer = &peer;
        event->data = peer.eventData;
    }
    else
        DispatchState(peer, peer.state == ENET_PEER_STATE_CONNECTING ? ENET_PEER_STATE_CONNECTION_SUCCEEDED
                                                                      : ENET_PEER_STATE_CONNECTION_PENDING);
}

void ENetHost::NotifyDisconnect(ENetPeer& peer, ENetEvent* event)
{
    // Relies on the order of the state enum, as does the test below: states from
    // CONNECTION_PENDING up had a part in the bandwidth split.
    if (peer.state >= ENET_PEER_STATE_CONNECTION_PENDING)
        recalculateBandwidthLimits = true;

    // A disconnect this side started reports the data it was given; a time-out
    // of any other connection reports 0.
    uint32_t data = peer.state == ENET_PEER_STATE_DISCONNECTING ? peer.eventData : 0;
    // Such a peer was never reported as connected, and this side did not ask for it, so the slot
    // is freed without an event.
    if (peer.state != ENET_PEER_STATE_CONNECTING && peer.state < ENET_PEER_STATE_CONNECTION_SUCCEEDED)
        peer.Reset();
    else if (event != nullptr)
    {
        event->type = ENET_EVENT_TYPE_DISCONNECT;
        event->peer = &peer;
        event->data = data;
        // Reset comes after the event is filled. event->peer then points at a slot that is already
        // free for reuse.
        peer.Reset();
    }
    else
    {
        peer.eventData = data;
        DispatchState(peer, ENET_PEER_STATE_ZOMBIE);
    }
}

// Takes an acknowledged command off its list and undoes its bookkeeping. Returns the command's
// number, which the caller uses to judge the state change, or ENET_PROTOCOL_COMMAND_NONE when
// nothing matches, as with a repeated acknowledgement.
uint8_t ENetHost::RemoveSentReliableCommand(ENetPeer& peer, uint16_t reliableSequenceNumber, uint8_t channelID)
{
    auto matches = [&](const ENetOutgoingCommand& command) {
        return command.reliableSequenceNumber == reliableSequenceNumber && command.command.ChannelId() == channelID;
    };

    ENetOutgoingList* list = &peer.sentReliableCommands;
    auto found = std::find_if(list->begin(), list->end(), matches);
    bool wasSent = true;
    if (found == list->end())
    {
        // A resent command waits in the outgoing queues again; commands past the
        // first never-sent one cannot have been acknowledged.
        wasSent = false;
        for (ENetOutgoingList* queue : {&peer.outgoingCommands, &peer.outgoingSendReliableCommands})
        {
            for (auto it = queue->begin(); it != queue->end(); ++it)
            {
                if (!it->command.NeedsAcknowledge())
                    continue;
                // Ends the search of this queue only; the other one is still looked at.
                if (it->sendAttempts < 1)
                    break;
                if (matches(*it))
                {
                    list = queue;
                    found = it;
                    break;
                }
            }
            if (list == queue)
                break;
        }
        // The list pointer moves only on a match, so here neither queue had the command.
        if (list == &peer.sentReliableCommands)
            return ENET_PROTOCOL_COMMAND_NONE;
    }

    if (channelID < peer.ChannelCount())
    {
        ENetChannel& channel = peer.channels[channelID];
        // Each window counts its unacknowledged commands: with a window size of 4096, sequence
        // number 5000 falls in window 1. When the count reaches 0 the window's bit is cleared and
        // it is free again. Commands on 0xFF belong to no channel and skip this.
        uint16_t window = reliableSequenceNumber / kReliableWindowSize;
        if (channel.reliableWindows[window] > 0)
        {
            --channel.reliableWindows[window];
            if (channel.reliableWindows[window] == 0)
                channel.usedReliableWindows &= static_cast<uint16_t>(~(1u << window));
        }
    }

    // Read before the erase below, which ends the life of the command.
    uint8_t commandNumber = found->command.Number();
    peer.ReleaseOutgoingCharge(*found);
    if (found->packet != nullptr)
    {
        // Only a command found in the sent list still counts as in transit; one waiting to be
        // resent must not be subtracted here.
        if (wasSent)
            peer.reliableDataInTransit -= found->fragmentLength;
        // The fragments of one packet share it, so it is destroyed when the last reference goes.
        // The flag has to be set before that.
        if (--found->packet->referenceCount == 0)
        {
            found->packet->flags |= ENET_PACKET_FLAG_SENT;
            ENetPacket::Destroy(found->packet);
        }
    }
    list->erase(found);

    // The front command is the oldest, so its time-out comes next: sent at 1000 with a time-out of
    // 200, it falls due at 1200. With the list empty, nextTimeout keeps its old value.
    if (!peer.sentReliableCommands.empty())
    {
        const ENetOutgoingCommand& oldest = peer.sentReliableCommands.front();
        peer.nextTimeout = oldest.sentTime + oldest.roundTripTimeout;
    }
    return commandNumber;
}
