// ENetHost, sending: packing each peer's acknowledgements and queued commands
// into datagrams, resending what went unacknowledged, and timing peers out.
#include <algorithm>

#include "net/enet/ENet.h"
#include "net/enet/ENetHost.h"

namespace
{
using namespace ENetPeerDefaults;

constexpr size_t kPingSize = ENetCommandSize(ENET_PROTOCOL_COMMAND_PING);
constexpr size_t kAcknowledgeSize = ENetCommandSize(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE);

// A peer goes on sending while it has more ready, one datagram a pass, so that
// it answers as fast as it is asked. The bound is what one receive pass can ask
// for: every command of a full datagram may want an acknowledgement, and a
// datagram carries at most 32 of them back.
constexpr size_t kSendPassesPerCall = ENetHostDefaults::kDatagramsPerPass *
                                      (ENetProtocolLimits::kMaximumMtu / kPingSize) /
                                      ENetProtocolLimits::kMaximumPacketCommands;

// Gives back one reference and destroys the packet when none is left. The sent flag is set before
// Destroy, so a free callback can tell a packet that went out from one that was dropped.
void ReleasePacket(ENetPacket* packet)
{
    if (packet != nullptr && --packet->referenceCount == 0)
    {
        packet->flags |= ENET_PACKET_FLAG_SENT;
        ENetPacket::Destroy(packet);
    }
}

// Whether a first send of this command would run into reliable windows that the
// remote cannot take yet.
bool ReliableWindowBlocked(const ENetChannel& channel, uint16_t sequenceNumber)
{
    // Sequence numbers are divided into windows of kReliableWindowSize. The check is made at the
    // first number of a window; later numbers belong to a window that has already been entered.
    uint16_t window = sequenceNumber / kReliableWindowSize;
    if (sequenceNumber % kReliableWindowSize != 0)
        return false;
    // The mask covers this window and the ones after it, kFreeReliableWindows + 2 in all. The
    // right shift below brings the bits that run past the last window round to window 0.
    uint32_t span = (1u << (kFreeReliableWindows + 2)) - 1;
    uint32_t used = channel.usedReliableWindows;
    return channel.reliableWindows[(window + kReliableWindows - 1) % kReliableWindows] >= kReliableWindowSize ||
           (used & ((span << window) | (span >> (kReliableWindows - window)))) != 0;
}
}

// Builds at most one datagram per peer and pass in the host's shared commands, buffers and
// counters, so a peer's datagram must be sent before the next peer is begun. Returns 1 when a
// timeout filled the event, -1 when the socket failed, and 0 otherwise.
int ENetHost::SendOutgoingCommands(ENetEvent* event, bool checkForTimeouts)
{
    bool continueSending = false;
    // The first pass looks at all peers, later ones just at those that ran out of room in their
    // last datagram.
    for (size_t sendPass = 0; sendPass == 0 || (continueSending && sendPass < kSendPassesPerCall); ++sendPass)
    {
        continueSending = false;
        for (size_t i = 0; i < peerCount; ++i)
        {
            ENetPeer& peer = peers[i];
            if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE ||
                (sendPass > 0 && !peer.continueSending))
                continue;
            peer.continueSending = false;
            // An expired half-open peer is reset without an event.
            if (checkForTimeouts && UnverifiedExpired(peer))
            {
                peer.Reset();
                continue;
            }

            headerFlags = 0;
            commandCount = 0;
            // Buffer 0 is kept for the header, which SendDatagram fills last, once the flags are
            // known.
            bufferCount = 1;
            // Counted at the longer header, because whether the sent time is needed is not known
            // until a reliable command is added.
            packetSize = kENetHeaderSize;

            if (!peer.acknowledgements.empty())
                SendAcknowledgements(peer);

            // Runs before new commands are packed, so that what has expired is back in the queues
            // and can go into this same datagram.
            if (checkForTimeouts && !peer.sentReliableCommands.empty() &&
                ENet::TimeGreaterEqual(serviceTime, peer.nextTimeout) && CheckTimeouts(peer, event) == 1)
            {
                // The event holds one result, so the caller must take it before another peer can
                // be timed out. Without one the lost peer is skipped.
                if (event != nullptr && event->type != ENET_EVENT_TYPE_NONE)
                    return 1;
                continue;
            }

            bool nothingQueued = peer.outgoingCommands.empty() && peer.outgoingSendReliableCommands.empty();
            // CheckOutgoingCommands runs here as part of the condition and fills the datagram. A
            // ping follows when no reliable command is in flight and the peer has been silent for
            // pingInterval; otherwise the awaited acknowledgements already test the connection.
            if ((nothingQueued || CheckOutgoingCommands(peer)) && peer.sentReliableCommands.empty() &&
                ENet::TimeDifference(serviceTime, peer.lastReceiveTime) >= peer.pingInterval &&
                peer.mtu - packetSize >= kPingSize)
            {
                peer.Ping();
                // Moves the ping just queued into the datagram being built.
                CheckOutgoingCommands(peer);
            }

            if (commandCount > 0)
            {
                UpdatePacketLoss(peer);
                if (SendDatagram(peer) < 0)
                    return -1;
            }
            if (peer.continueSending)
                continueSending = true;
        }
    }
    return 0;
}

bool ENetHost::UnverifiedExpired(const ENetPeer& peer) const
{
    // Timed from the connect, not from the last datagram: acknowledgements of
    // anything but the verify connect must not keep a half-open slot alive.
    return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT &&
           ENet::TimeDifference(serviceTime, peer.unverifiedSince) >= unverifiedTimeout;
}

void ENetHost::UpdatePacketLoss(ENetPeer& peer)
{
    // Zero means that no measuring interval has begun; the first datagram starts it.
    if (peer.packetLossEpoch == 0)
    {
        peer.packetLossEpoch = serviceTime;
        return;
    }
    if (ENet::TimeDifference(serviceTime, peer.packetLossEpoch) < kPacketLossInterval || peer.packetsSent == 0)
        return;
    // The product is taken in 64 bits so that it cannot overflow. With 2 lost of 100 sent the
    // result is 2% of kPacketLossScale.
    uint32_t packetLoss = static_cast<uint32_t>(uint64_t{peer.packetsLost} * kPacketLossScale / peer.packetsSent);
    uint32_t difference = packetLoss > peer.packetLoss ? packetLoss - peer.packetLoss : peer.packetLoss - packetLoss;
    // The variance uses the difference from the old average, so it must come before the average is
    // updated. With an average of 800, no variance and a new loss of 1600, the variance becomes
    // 800 / 4 = 200 and the average (5600 + 1600) / 8 = 900.
    peer.packetLossVariance = (peer.packetLossVariance * 3 + difference) / 4;
    peer.packetLoss = (peer.packetLoss * 7 + packetLoss) / 8;
    peer.packetLossEpoch = serviceTime;
    peer.packetsSent = 0;
    peer.packetsLost = 0;
}

// Completes the header, sends the buffers and then releases the unreliable packets they point
// into.
int ENetHost::SendDatagram(ENetPeer& peer)
{
    size_t headerLength = kENetHeaderShortSize;
    if (headerFlags & kENetHeaderFlagSentTime)
    {
        // The low 16 bits of the service time, high byte first; the remote returns them in its
        // acknowledgement.
        headerData[2] = static_cast<uint8_t>(serviceTime >> 8);
        headerData[3] = static_cast<uint8_t>(serviceTime);
        headerLength = kENetHeaderSize;
    }
    // Reset leaves outgoingPeerID at the maximum, which stands for a remote whose id is not known
    // yet; the session bits are then left out.
    if (peer.outgoingPeerID < ENetProtocolLimits::kMaximumPeerId)
        headerFlags |= static_cast<uint16_t>(peer.outgoingSessionID << kENetHeaderSessionShift);
    uint16_t peerWord = peer.outgoingPeerID | headerFlags;
    headerData[0] = static_cast<uint8_t>(peerWord >> 8);
    headerData[1] = static_cast<uint8_t>(peerWord);
    buffers[0].data = headerData;
    buffers[0].dataLength = headerLength;

    peer.lastSendTime = serviceTime;
    int sent = ENetSocket::Send(socket, &peer.address, buffers, bufferCount);
    // Must come after the send, because the buffers point straight at packet data. It runs on
    // failure too, so unreliable packets are not tried again.
    RemoveSentUnreliableCommands(peer);
    if (sent < 0)
        return -1;
    totalSentData += static_cast<uint32_t>(sent);
    ++totalSentPackets;
    return 0;
}

void ENetHost::SendAcknowledgements(ENetPeer& peer)
{
    while (!peer.acknowledgements.empty())
    {
        // An acknowledgement takes one command slot and one buffer. Those that do not fit stay
        // queued, and continueSending asks for another pass.
        if (commandCount >= ENetProtocolLimits::kMaximumPacketCommands || bufferCount >= ENetHostDefaults::kBufferCount ||
            peer.mtu - packetSize < kAcknowledgeSize)
        {
            peer.continueSending = true;
            break;
        }
        ENetAcknowledgement acknowledgement = peer.acknowledgements.front();
        peer.acknowledgements.pop_front();

        ENetProtocol& command = commands[commandCount++];
        command.SetHeader(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE, acknowledgement.channelId);
        command.Set16(ENetField::kReliableSequenceNumber, acknowledgement.reliableSequenceNumber);
        command.Set16(ENetField::kAckReceivedReliableSequenceNumber, acknowledgement.reliableSequenceNumber);
        // The remote's own sent time goes back unchanged, so that it can measure the round trip.
        command.Set16(ENetField::kAckReceivedSentTime, acknowledgement.sentTime);
        buffers[bufferCount++] = {command.bytes, kAcknowledgeSize};
        packetSize += kAcknowledgeSize;

        // The acknowledgement of a disconnect is the last thing this peer has to say. It is
        // already in the datagram, which the current pass still sends, while later passes skip a
        // zombie.
        if (acknowledgement.commandNumber == ENET_PROTOCOL_COMMAND_DISCONNECT)
            DispatchState(peer, ENET_PEER_STATE_ZOMBIE);
    }
}

// Moves expired reliable commands back to the queues for resending, or gives the peer up and
// returns 1. After that the peer's lists must not be touched.
int ENetHost::CheckTimeouts(ENetPeer& peer, ENetEvent* event)
{
    ENetOutgoingList& sent = peer.sentReliableCommands;
    // Both positions stay at the old heads of the queues, so resent commands land in front of
    // everything not yet sent and keep their order among themselves.
    auto insertPosition = peer.outgoingCommands.begin();
    auto insertSendReliablePosition = peer.outgoingSendReliableCommands.begin();

    for (auto it = sent.begin(); it != sent.end();)
    {
        auto next = std::next(it);
        ENetOutgoingCommand& command = *it;
        if (ENet::TimeDifference(serviceTime, command.sentTime) < command.roundTripTimeout)
        {
            it = next;
            continue;
        }

        // Holds the send time of the oldest command that expired, with zero for none, so the wait
        // is measured across resends and not from the latest one.
        if (peer.earliestTimeout == 0 || ENet::TimeLess(command.sentTime, peer.earliestTimeout))
            peer.earliestTimeout = command.sentTime;
        uint32_t waited = ENet::TimeDifference(serviceTime, peer.earliestTimeout);
        // The peer is lost after timeoutMaximum in any case, or after timeoutMinimum once enough
        // attempts were made. With a limit of 32, the sixth attempt is enough, since 1 << 5 is 32.
        if (peer.earliestTimeout != 0 &&
            (waited >= peer.timeoutMaximum ||
             ((1u << (command.sendAttempts - 1)) >= peer.timeoutLimit && waited >= peer.timeoutMinimum)))
        {
            NotifyDisconnect(peer, event);
            return 1;
        }

        ++peer.packetsLost;
        // Each expiry doubles the wait, as in 140, 280, 560; CheckOutgoingCommands keeps a timeout
        // that is not zero.
        command.roundTripTimeout *= 2;
        if (command.packet != nullptr)
        {
            // The bytes are added again when the command is resent, so they must leave the count
            // here.
            peer.reliableDataInTransit -= command.fragmentLength;
            peer.outgoingSendReliableCommands.splice(insertSendReliablePosition, sent, it);
        }
        else
            peer.outgoingCommands.splice(insertPosition, sent, it);

        // When all commands before this one have been moved out, it heads the list and sets the
        // next check. If none remain, the next reliable send sets it.
        if (next == sent.begin() && next != sent.end())
            peer.nextTimeout = next->sentTime + next->roundTripTimeout;
        it = next;
    }
    return 0;
}

// Merges the two queues by queueTime and packs commands until the datagram is full or both are
// exhausted. Returns false if a reliable command was ready to go, so that no ping is added.
bool ENetHost::CheckOutgoingCommands(ENetPeer& peer)
{
    auto current = peer.outgoingCommands.begin();
    auto currentSendReliable = peer.outgoingSendReliableCommands.begin();
    bool windowWrap = false;
    bool canPing = true;

    for (;;)
    {
        ENetOutgoingList* list;
        ENetOutgoingList::iterator it;
        bool takeSendReliable = currentSendReliable != peer.outgoingSendReliableCommands.end() &&
                                (current == peer.outgoingCommands.end() ||
                                 ENet::TimeLess(currentSendReliable->queueTime, current->queueTime));
        if (takeSendReliable)
        {
            list = &peer.outgoingSendReliableCommands;
            it = currentSendReliable++;
        }
        else if (current != peer.outgoingCommands.end())
        {
            list = &peer.outgoingCommands;
            it = current++;
        }
        else
            break;

        ENetOutgoingCommand& command = *it;
        ENetChannel* channel = nullptr;
        uint16_t reliableWindow = 0;
        if (command.command.NeedsAcknowledge())
        {
            uint8_t channelId = command.command.ChannelId();
            channel = channelId < peer.ChannelCount() ? &peer.channels[channelId] : nullptr;
            reliableWindow = command.reliableSequenceNumber / kReliableWindowSize;
            if (channel != nullptr)
            {
                // Once one reliable command is blocked by its window, the others on channels wait
                // too. Unreliable and connection-wide commands still pass.
                if (windowWrap)
                    continue;
                if (command.sendAttempts < 1 && ReliableWindowBlocked(*channel, command.reliableSequenceNumber))
                {
                    windowWrap = true;
                    currentSendReliable = peer.outgoingSendReliableCommands.end();
                    continue;
                }
            }
            if (command.packet != nullptr)
            {
                // The throttle scales the window: at half of kPacketThrottleScale, half the window
                // may be in transit. The mtu is the lower bound, so that even a throttle of zero
                // lets reliable data trickle out.
                uint32_t windowSize = peer.packetThrottle * peer.windowSize / kPacketThrottleScale;
                if (peer.reliableDataInTransit + command.fragmentLength > std::max(windowSize, peer.mtu))
                {
                    currentSendReliable = peer.outgoingSendReliableCommands.end();
                    continue;
                }
            }
            canPing = false;
        }

        size_t commandSize = command.command.Size();
        // A command with a packet needs two buffers, hence the + 1. The size checks keep
        // packetSize within the mtu, on which the subtraction relies.
        if (commandCount >= ENetProtocolLimits::kMaximumPacketCommands || bufferCount + 1 >= ENetHostDefaults::kBufferCount ||
            peer.mtu - packetSize < commandSize ||
            (command.packet != nullptr &&
             static_cast<uint16_t>(peer.mtu - packetSize) < static_cast<uint16_t>(commandSize + command.fragmentLength)))
        {
            peer.continueSending = true;
            break;
        }

        if (command.command.NeedsAcknowledge())
        {
            // A resent command was counted in its window on the first attempt and must not be
            // counted twice.
            if (channel != nullptr && command.sendAttempts < 1)
            {
                channel->usedReliableWindows |= static_cast<uint16_t>(1u << reliableWindow);
                ++channel->reliableWindows[reliableWindow];
            }
            ++command.sendAttempts;
            // The first timeout comes from the measured round trip: 100 with a variance of 10
            // gives 140.
            if (command.roundTripTimeout == 0)
                command.roundTripTimeout = peer.roundTripTime + 4 * peer.roundTripTimeVariance;
            // Must be tested before the splice below, while the list still shows whether this
            // command will be its head.
            if (peer.sentReliableCommands.empty())
                peer.nextTimeout = serviceTime + command.roundTripTimeout;
            command.sentTime = serviceTime;
            headerFlags |= kENetHeaderFlagSentTime;
            peer.reliableDataInTransit += command.fragmentLength;
            AddToDatagram(command);
            peer.sentReliableCommands.splice(peer.sentReliableCommands.end(), *list, it);
        }
        else
        {
            if (command.packet != nullptr && command.fragmentOffset == 0)
            {
                // The counter steps round the scale to spread the drops evenly. With a step of 7
                // on a scale of 32 it runs 7, 14, 21, 28, 3, and a throttle of 16 drops the third
                // and fourth packets.
                peer.packetThrottleCounter = (peer.packetThrottleCounter + kPacketThrottleCounter) % kPacketThrottleScale;
                if (peer.packetThrottleCounter > peer.packetThrottle)
                {
                    DropThrottledUnreliable(peer, it, current);
                    continue;
                }
            }
            AddToDatagram(command);
            peer.ReleaseOutgoingCharge(command);
            // The datagram points at the packet's bytes, so the command keeps its reference until
            // SendDatagram is done. A command without a packet was copied whole and can go now.
            if (command.packet != nullptr)
                sentUnreliableCommands.splice(sentUnreliableCommands.end(), *list, it);
            else
                list->erase(it);
        }
        ++peer.packetsSent;
    }

    // A delayed disconnect starts once nothing is queued or awaiting acknowledgement. It resets
    // the queues, so it must come after the last use of the iterators.
    if (peer.state == ENET_PEER_STATE_DISCONNECT_LATER && !peer.HasOutgoingCommands() &&
        sentUnreliableCommands.empty())
        peer.Disconnect(peer.eventData);
    return canPing;
}

// The command is copied into the host's array, but the payload is only pointed at, so the packet
// must outlive the send. Callers check for room first.
void ENetHost::AddToDatagram(const ENetOutgoingCommand& command)
{
    size_t commandSize = command.command.Size();
    ENetProtocol& slot = commands[commandCount++];
    slot = command.command;
    buffers[bufferCount++] = {slot.bytes, commandSize};
    packetSize += commandSize;
    if (command.packet != nullptr)
    {
        buffers[bufferCount++] = {command.packet->data + command.fragmentOffset, command.fragmentLength};
        packetSize += command.fragmentLength;
    }
}

// Fragments of one packet share both sequence numbers and stand next to each other. The caller's
// iterator is passed by reference and moved past what is erased, so that it stays valid.
void ENetHost::DropThrottledUnreliable(ENetPeer& peer, ENetOutgoingList::iterator it,
                                       ENetOutgoingList::iterator& next)
{
    // The packet throttle drops a whole unreliable packet, all its fragments.
    uint16_t reliableSequenceNumber = it->reliableSequenceNumber;
    uint16_t unreliableSequenceNumber = it->unreliableSequenceNumber;
    for (;;)
    {
        peer.ReleaseOutgoingCharge(*it);
        if (it->packet != nullptr && --it->packet->referenceCount == 0)
            ENetPacket::Destroy(it->packet);
        peer.outgoingCommands.erase(it);
        if (next == peer.outgoingCommands.end() || next->reliableSequenceNumber != reliableSequenceNumber ||
            next->unreliableSequenceNumber != unreliableSequenceNumber)
            break;
        it = next++;
    }
}

void ENetHost::RemoveSentUnreliableCommands(ENetPeer& peer)
{
    if (sentUnreliableCommands.empty())
        return;
    for (ENetOutgoingCommand& command : sentUnreliableCommands)
        ReleasePacket(command.packet);
    sentUnreliableCommands.clear();
    // CheckOutgoingCommands holds back the delayed disconnect while unreliable packets wait to be
    // sent, so it is started here instead.
    if (peer.state == ENET_PEER_STATE_DISCONNECT_LATER && !peer.HasOutgoingCommands())
        peer.Disconnect(peer.eventData);
}
