// ENetHost: the transport endpoint: one socket, a fixed array of peers, and the
// service pass that sends, receives and dispatches events. A host and its peers
// belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "net/enet/ENetAddress.h"
#include "net/enet/ENetConnectLedger.h"
#include "net/enet/ENetPacket.h"
#include "net/enet/ENetPeer.h"
#include "net/enet/ENetProtocol.h"
#include "net/enet/ENetSocket.h"

enum ENetEventType : int
{
    ENET_EVENT_TYPE_NONE = 0,
    ENET_EVENT_TYPE_CONNECT = 1,
    ENET_EVENT_TYPE_DISCONNECT = 2,
    ENET_EVENT_TYPE_RECEIVE = 3,
};

struct ENetEvent
{
    ENetEventType type = ENET_EVENT_TYPE_NONE;
    ENetPeer* peer = nullptr;
    uint8_t channelID = 0;
    uint32_t data = 0;
    // The receiver owns the packet of a receive event and destroys it.
    ENetPacket* packet = nullptr;
};

namespace ENetHostDefaults
{
constexpr uint32_t kMtu = 1392;
constexpr int kReceiveBufferSize = 256 * 1024;
constexpr int kSendBufferSize = 256 * 1024;
constexpr uint32_t kBandwidthThrottleInterval = 1000;
constexpr size_t kMaximumPacketSize = 32 * 1024 * 1024;
constexpr size_t kMaximumWaitingData = 32 * 1024 * 1024;
constexpr size_t kMaximumOutgoingData = 32 * 1024 * 1024;
constexpr size_t kBufferCount = 1 + 2 * ENetProtocolLimits::kMaximumPacketCommands;
constexpr int kDatagramsPerPass = 256;
// A connect costs its sender one datagram, and the slot it takes is held until
// the verify connect is acknowledged: these bounds keep such half-open slots
// cheap. Four at once from one address leave room for players behind one NAT
// who start their games together; a fifth is only delayed, since its client
// sends its connect again. An unacknowledged verify connect goes out at 0,
// 0.5, 1.5 and 3.5 s before its slot expires. Past its first four, an address
// takes a slot with an unverified connect once per 5 / 4 s at most
// (ENetConnectLedger).
constexpr size_t kUnverifiedPerAddress = 4;
constexpr uint32_t kUnverifiedTimeout = 5000;
}

class ENetHost
{
public:
    // None when the peer count exceeds 4095, memory runs out, or the socket cannot
    // be created or bound. A channel limit of 0 or above 255 becomes 255.
    static ENetHost* Create(const ENetAddress* address, size_t peerCount, size_t channelLimit,
                            uint32_t incomingBandwidth, uint32_t outgoingBandwidth);
    static void Destroy(ENetHost* host);

    ENetPeer* Connect(const ENetAddress& address, size_t channelCount, uint32_t data);
    // 1 when an event was filled, 0 when the time-out passed, -1 on a socket error.
    int Service(ENetEvent* event, uint32_t timeoutMs);
    int CheckEvents(ENetEvent* event);
    void Flush();
    void Broadcast(uint8_t channelID, ENetPacket* packet);

    ENetSocketHandle socket = kENetSocketNull;
    ENetAddress address;
    uint32_t incomingBandwidth = 0;
    uint32_t outgoingBandwidth = 0;
    uint32_t bandwidthThrottleEpoch = 0;
    uint32_t mtu = ENetHostDefaults::kMtu;
    size_t peerCount = 0;
    size_t channelLimit = 0;
    uint32_t serviceTime = 0;
    uint32_t totalSentData = 0;
    uint32_t totalSentPackets = 0;
    uint32_t totalReceivedData = 0;
    uint32_t totalReceivedPackets = 0;
    size_t connectedPeers = 0;
    size_t bandwidthLimitedPeers = 0;
    size_t duplicatePeers = ENetProtocolLimits::kMaximumPeerId;
    // Peers still acknowledging their connect that one address may hold
    // (ENetAddress::SameOrigin), and how long each may wait for its
    // acknowledgement; one address takes unverified slots at most that many
    // per that time. A connect that finds every slot taken takes the place of
    // the unverified peer that waited longest; a connected one is never
    // displaced.
    size_t unverifiedPerAddress = ENetHostDefaults::kUnverifiedPerAddress;
    uint32_t unverifiedTimeout = ENetHostDefaults::kUnverifiedTimeout;
    size_t maximumPacketSize = ENetHostDefaults::kMaximumPacketSize;
    size_t maximumWaitingData = ENetHostDefaults::kMaximumWaitingData;
    // What one peer may hold queued for sending or waiting for acknowledgement
    // (ENetPeer::totalOutgoingData).
    size_t maximumOutgoingData = ENetHostDefaults::kMaximumOutgoingData;

    ENetPeer* Peers() { return peers.get(); }
    ENetPeer& Peer(size_t index) { return peers[index]; }

    // Inside the transport.
    ENetDispatchQueue dispatchQueue;
    uint32_t totalQueued = 0;
    bool recalculateBandwidthLimits = false;

    void ChangeState(ENetPeer& peer, ENetPeerState state);
    void DispatchState(ENetPeer& peer, ENetPeerState state);
    int SendOutgoingCommands(ENetEvent* event, bool checkForTimeouts);

private:
    ENetHost() = default;

    int DispatchIncomingCommands(ENetEvent* event);
    void BandwidthThrottle();
    uint32_t Random();

    // Receiving (ENetHostIncoming.cpp).
    int ReceiveIncomingCommands(ENetEvent* event);
    int HandleIncomingCommands(ENetEvent* event);
    ENetPeer* FindDatagramPeer(uint16_t peerID, uint8_t sessionID, bool& drop);
    int HandleCommand(ENetEvent* event, ENetPeer*& peer, const ENetProtocol& command, const uint8_t*& data);
    ENetPeer* HandleConnect(const ENetProtocol& command);
    ENetPeer* ChooseConnectSlot(uint32_t connectID);
    // What one unverified take costs an address in ENetConnectLedger, in ms.
    uint32_t UnverifiedTakeCost() const;
    int HandleVerifyConnect(ENetEvent* event, ENetPeer& peer, const ENetProtocol& command);
    int HandleAcknowledge(ENetEvent* event, ENetPeer& peer, const ENetProtocol& command);
    int HandleDisconnect(ENetPeer& peer, const ENetProtocol& command);
    int HandlePing(ENetPeer& peer);
    int HandleBandwidthLimit(ENetPeer& peer, const ENetProtocol& command);
    int HandleThrottleConfigure(ENetPeer& peer, const ENetProtocol& command);
    int HandleSendReliable(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data);
    int HandleSendUnreliable(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data);
    int HandleSendUnsequenced(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data);
    int HandleSendFragment(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data);
    int HandleSendUnreliableFragment(ENetPeer& peer, const ENetProtocol& command, const uint8_t*& data);
    bool TakeCommandData(const uint8_t*& data, size_t length, const uint8_t*& start) const;
    void NotifyConnect(ENetPeer& peer, ENetEvent* event);
    void NotifyDisconnect(ENetPeer& peer, ENetEvent* event);
    uint8_t RemoveSentReliableCommand(ENetPeer& peer, uint16_t reliableSequenceNumber, uint8_t channelID);

    // Sending (ENetHostOutgoing.cpp).
    bool UnverifiedExpired(const ENetPeer& peer) const;
    void SendAcknowledgements(ENetPeer& peer);
    int CheckTimeouts(ENetPeer& peer, ENetEvent* event);
    bool CheckOutgoingCommands(ENetPeer& peer);
    void AddToDatagram(const ENetOutgoingCommand& command);
    void DropThrottledUnreliable(ENetPeer& peer, ENetOutgoingList::iterator it, ENetOutgoingList::iterator& next);
    void RemoveSentUnreliableCommands(ENetPeer& peer);
    void UpdatePacketLoss(ENetPeer& peer);
    int SendDatagram(ENetPeer& peer);

    std::unique_ptr<ENetPeer[]> peers;
    uint32_t randomSeed = 0;
    ENetConnectLedger connectLedger{0};
    uint64_t unverifiedConnects = 0;

    // The datagram being assembled: the header, up to 32 commands and 65 buffers.
    uint16_t headerFlags = 0;
    uint8_t headerData[kENetHeaderSize] = {};
    ENetProtocol commands[ENetProtocolLimits::kMaximumPacketCommands];
    size_t commandCount = 0;
    ENetBuffer buffers[ENetHostDefaults::kBufferCount];
    size_t bufferCount = 0;
    size_t packetSize = 0;
    ENetOutgoingList sentUnreliableCommands;

    ENetAddress receivedAddress;
    const uint8_t* receivedData = nullptr;
    size_t receivedDataLength = 0;

    // Datagrams are read from the socket several at a time: one system call
    // brings what waits, and a short batch tells that nothing more does.
    static constexpr size_t kReceiveBatch = 16;
    uint8_t packetData[kReceiveBatch][ENetProtocolLimits::kMaximumMtu] = {};
    ENetAddress batchAddresses[kReceiveBatch];
    size_t batchLengths[kReceiveBatch] = {};
    size_t batchCount = 0;
    size_t batchNext = 0;
    bool batchEmptiedSocket = false;
};
