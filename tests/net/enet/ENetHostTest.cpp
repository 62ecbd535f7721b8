/*
 * Runs real hosts against each other over loopback and checks connecting, sending, disconnecting
 * and the limits on what a peer may hold. Most tests use a fixture with one server and one client:
 * ConnectClient comes first, then packets go out through Send or as datagrams built by hand. Pump
 * services both hosts and sorts what they report into event and packet vectors, which the tests
 * read. The first server event must stay the connect, because ServerPeer finds the server's side
 * of the connection through it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "net/enet/ENet.h"
#include "net/enet/ENetHost.h"

namespace
{
ENetAddress Loopback(uint16_t port)
{
    ENetAddress address;
    ENetAddress::SetHostIp(&address, "::1");
    address.port = port;
    return address;
}

// The bytes repeat only every 256, and 1364, the length of a full fragment, is no multiple of
// that, so two neighbouring fragments put in each other's place would show.
std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// A copy of the bytes and flags, because the packet itself is destroyed as soon as it has been
// read.
struct Received
{
    std::vector<uint8_t> data;
    uint32_t flags = 0;
};

// A server host and a client host of the transport on loopback, serviced in turn.
class ENetHostTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system choose a free port; the tests read it back from server->address.
        ENetAddress address = Loopback(0);
        server = ENetHost::Create(&address, 4, 1, 0, 0);
        ASSERT_NE(server, nullptr);
        client = ENetHost::Create(nullptr, 2, 8, 0, 0);
        ASSERT_NE(client, nullptr);
    }

    void TearDown() override
    {
        ENetHost::Destroy(client);
        ENetHost::Destroy(server);
    }

    // Drains what the host has ready without waiting. A received packet belongs to the caller of
    // Service, so it is copied and destroyed here; other events are kept as they are.
    void ServiceHost(ENetHost* host, std::vector<ENetEvent>& events, std::vector<Received>& packets)
    {
        ENetEvent event;
        while (host->Service(&event, 0) > 0)
        {
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                packets.push_back({{event.packet->data, event.packet->data + event.packet->dataLength},
                                   event.packet->flags});
                ENetPacket::Destroy(event.packet);
            }
            else
                events.push_back(event);
        }
    }

    // Services both hosts until `done` holds, within a bound far beyond what
    // loopback needs on any machine.
    bool Pump(const std::function<bool()>& done, uint32_t limitMs = GenerousWait.count())
    {
        // The condition is tested before any servicing, so one that already holds returns at once
        // and moves no traffic.
        uint32_t start = ENet::TimeGet();
        while (!done())
        {
            if (ENet::TimeDifference(ENet::TimeGet(), start) > limitMs)
                return false;
            ServiceHost(server, serverEvents, serverPackets);
            ServiceHost(client, clientEvents, clientPackets);
            ENetEvent idle;
            // Waiting up to 1 ms here keeps the loop from spinning. This call can itself return an
            // event, which would be lost, and its packet leaked, if Keep did not store it.
            server->Service(&idle, 1);
            if (idle.type != ENET_EVENT_TYPE_NONE)
                Keep(idle, serverEvents, serverPackets);
        }
        return true;
    }

    void Keep(ENetEvent& event, std::vector<ENetEvent>& events, std::vector<Received>& packets)
    {
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
        {
            packets.push_back({{event.packet->data, event.packet->data + event.packet->dataLength}, event.packet->flags});
            ENetPacket::Destroy(event.packet);
        }
        else
            events.push_back(event);
    }

    // Returns the client's side of the connection. It waits for both ends, since the client's
    // state and the server's event need not come in the same pass. serverEvents must be empty
    // beforehand, or an old event would satisfy the wait.
    ENetPeer* ConnectClient(size_t channels = 1, uint32_t data = 0)
    {
        ENetPeer* peer = client->Connect(Loopback(server->address.port), channels, data);
        EXPECT_NE(peer, nullptr);
        bool connected = Pump([&] { return peer->state == ENET_PEER_STATE_CONNECTED && !serverEvents.empty(); });
        EXPECT_TRUE(connected);
        return peer;
    }

    // Valid only while the first stored event is the connect, so not before ConnectClient, nor
    // between clearing serverEvents and connecting again.
    ENetPeer& ServerPeer() { return *serverEvents.front().peer; }

    // A raw datagram from the client's own socket, as if the client had sent it.
    void SendRaw(const std::vector<uint8_t>& bytes) { SendRawFrom(client->socket, bytes); }
    void SendRawFrom(ENetSocketHandle socket, const std::vector<uint8_t>& bytes)
    {
        // The first of a batch: what already waits at the server is read
        // first, so that only the datagrams of the batch are counted.
        if (rawUnread == 0)
        {
            ServiceHost(server, serverEvents, serverPackets);
            ServiceHost(server, serverEvents, serverPackets);
            rawBase = server->totalReceivedPackets;
        }
        ENetAddress target = Loopback(server->address.port);
        ENetBuffer buffer{bytes.data(), bytes.size()};
        // A failed assertion leaves only this helper, before the datagram is counted.
        ASSERT_EQ(ENetSocket::Send(socket, &target, &buffer, 1), static_cast<int>(bytes.size()));
        ++rawUnread;
    }
    // Services both hosts until the server has read every datagram of the
    // batch sent raw, however long the machine takes to deliver them.
    bool PumpUntilRawRead()
    {
        const uint32_t target = rawBase + rawUnread;
        // Zero closes the batch, so the next raw datagram takes a new base. The target is worked
        // out first because it needs the old count.
        rawUnread = 0;
        // At least, not exactly: one pass may read other datagrams from the client as well.
        return Pump([&] { return server->totalReceivedPackets >= target; });
    }

    // The protocol header towards the server peer of the client's connection.
    std::vector<uint8_t> Header(const ENetPeer& clientPeer, bool withSentTime)
    {
        // The peer id fills the low 12 bits and the session id starts at bit 12: peer 0 in session
        // 1 gives 0x1000, sent as the bytes 10 00.
        uint16_t word = clientPeer.outgoingPeerID | static_cast<uint16_t>(clientPeer.outgoingSessionID << 12);
        if (withSentTime)
            word |= kENetHeaderFlagSentTime;
        std::vector<uint8_t> bytes{static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
        if (withSentTime)
        {
            // Only the low 16 bits of the clock travel. An acknowledgement carries this time back,
            // so callers ask for it when a command in the datagram wants to be acknowledged.
            uint16_t now = static_cast<uint16_t>(ENet::TimeGet());
            bytes.push_back(static_cast<uint8_t>(now >> 8));
            bytes.push_back(static_cast<uint8_t>(now));
        }
        return bytes;
    }

    static void Append(std::vector<uint8_t>& out, const ENetProtocol& command, const std::vector<uint8_t>& data = {})
    {
        // Size depends on the kind of command, so the header must be set before this call.
        out.insert(out.end(), command.bytes, command.bytes + command.Size());
        out.insert(out.end(), data.begin(), data.end());
    }

    // Builds the command alone, for channel 0. Nothing here compares the numbers with each other
    // or with the data appended later, which lets a test describe a fragment that contradicts
    // itself.
    static ENetProtocol Fragment(uint8_t commandByte, uint16_t sequence, uint16_t start, uint32_t count,
                                 uint32_t number, uint32_t total, uint32_t offset, uint16_t length)
    {
        ENetProtocol command;
        command.SetHeader(commandByte, 0);
        command.Set16(ENetField::kReliableSequenceNumber, sequence);
        command.Set16(ENetField::kFragmentStartSequenceNumber, start);
        command.Set16(ENetField::kFragmentDataLength, length);
        command.Set32(ENetField::kFragmentCount, count);
        command.Set32(ENetField::kFragmentNumber, number);
        command.Set32(ENetField::kFragmentTotalLength, total);
        command.Set32(ENetField::kFragmentOffset, offset);
        return command;
    }

    // Proves the server still serves the connection after hostile input.
    void ExpectEchoPath(ENetPeer* peer)
    {
        // Traffic runs one way, from client to server. The packet is reliable, so it arrives only
        // if both ends still agree on the next reliable number of channel 0.
        size_t before = serverPackets.size();
        std::vector<uint8_t> bytes = Pattern(50);
        ASSERT_EQ(peer->Send(0, ENetPacket::Create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE)), 0);
        ASSERT_TRUE(Pump([&] { return serverPackets.size() > before; }));
        EXPECT_EQ(serverPackets.back().data, bytes);
    }

    ENetHost* server = nullptr;
    ENetHost* client = nullptr;
    // These hold every event but received packets, in order of arrival; the packet vectors hold
    // those.
    std::vector<ENetEvent> serverEvents, clientEvents;
    std::vector<Received> serverPackets, clientPackets;
    // The server's count of received datagrams when the current raw batch began.
    uint32_t rawBase = 0;
    // Raw datagrams sent in the current batch; zero means that no batch is open.
    uint32_t rawUnread = 0;
};
}

TEST(ENetHostCreateTest, PeerCountLimit)
{
    // Peer ids have 12 bits, and 0x0FFF is the id of a sender that has no peer yet, so 4096 peers
    // cannot be numbered.
    EXPECT_EQ(ENetHost::Create(nullptr, 4096, 1, 0, 0), nullptr);
    ENetHost* host = ENetHost::Create(nullptr, 1, 0, 0, 0);
    ASSERT_NE(host, nullptr);
    // A channel limit of 0 stands for the largest one, not for none.
    EXPECT_EQ(host->channelLimit, 255u);
    ENetHost::Destroy(host);
}

TEST(ENetHostCreateTest, DualStackSocketServesIPv4)
{
    ENetAddress any;
    ENetHost* host = ENetHost::Create(&any, 1, 1, 0, 0);
    ASSERT_NE(host, nullptr);
    ENetAddress mapped;
    ENetAddress::SetHostIp(&mapped, "::ffff:127.0.0.1");
    // The port is known only once the host has been created, as the address did not ask for one.
    mapped.port = host->address.port;
    ENetHost* client = ENetHost::Create(nullptr, 1, 1, 0, 0);
    ENetPeer* peer = client->Connect(mapped, 1, 0);
    ENetEvent event;
    bool connected = false;
    EXPECT_TRUE(WaitUntil([&] {
        // Both hosts must be serviced in the same loop, because the handshake needs answers from
        // each. Only the server's event matters; the client's overwrites it afterwards, so the
        // check is made right here.
        if (host->Service(&event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
        {
            char text[64];
            ENetAddress::GetHostIp(&event.peer->address, text, sizeof(text));
            // An IPv4 client shows up on the IPv6 socket under its mapped address.
            EXPECT_STREQ(text, "::ffff:127.0.0.1");
            connected = true;
        }
        client->Service(&event, 0);
        return connected;
    }));
    EXPECT_NE(peer, nullptr);
    ENetHost::Destroy(client);
    ENetHost::Destroy(host);
}

TEST_F(ENetHostTest, ConnectTakesTheChannelLimitAndData)
{
    ENetPeer* peer = ConnectClient(8, 1234);
    ASSERT_EQ(serverEvents.size(), 1u);
    EXPECT_EQ(serverEvents[0].type, ENET_EVENT_TYPE_CONNECT);
    EXPECT_EQ(serverEvents[0].data, 1234u);
    // The client asked for 8 channels and the server allows 1, so both ends settle on 1.
    EXPECT_EQ(ServerPeer().ChannelCount(), 1u);
    EXPECT_EQ(peer->ChannelCount(), 1u);
    // From this follows the fragment length used further down: 1392 less 4 bytes of header and 24
    // of fragment command leaves 1364.
    EXPECT_EQ(ServerPeer().mtu, 1392u);
    EXPECT_EQ(server->connectedPeers, 1u);
}

TEST_F(ENetHostTest, PacketsOfEveryKindArrive)
{
    ENetPeer* peer = ConnectClient();
    // Unreliable packets go first: behind a burst of reliable ones a slow round
    // trip may lower the throttle and drop them, as the protocol allows.
    ASSERT_EQ(peer->Send(0, ENetPacket::Create("u", 1, 0)), 0);
    ASSERT_EQ(peer->Send(0, ENetPacket::Create("s", 1, ENET_PACKET_FLAG_UNSEQUENCED)), 0);
    const size_t reliableCount = 400;
    for (size_t i = 0; i < reliableCount; ++i)
    {
        std::string text = "reliable " + std::to_string(i);
        ASSERT_EQ(peer->Send(0, ENetPacket::Create(text.data(), text.size(), ENET_PACKET_FLAG_RELIABLE)), 0);
    }
    ASSERT_TRUE(Pump([&] { return serverPackets.size() == reliableCount + 2; }));
    std::vector<std::string> reliable;
    std::vector<std::pair<std::string, uint32_t>> others;
    for (const auto& packet : serverPackets)
    {
        std::string text(packet.data.begin(), packet.data.end());
        // Kinds are told apart by their flags. Reliable packets must keep their order among
        // themselves, while their order relative to the two others is left open.
        if (packet.flags == ENET_PACKET_FLAG_RELIABLE)
            reliable.push_back(text);
        else
            others.emplace_back(text, packet.flags);
    }
    ASSERT_EQ(reliable.size(), reliableCount);
    for (size_t i = 0; i < reliableCount; ++i)
        ASSERT_EQ(reliable[i], "reliable " + std::to_string(i));
    EXPECT_EQ(others, (std::vector<std::pair<std::string, uint32_t>>{{"u", 0u}, {"s", ENET_PACKET_FLAG_UNSEQUENCED}}));
}

TEST_F(ENetHostTest, FragmentedPacketsBothWays)
{
    ENetPeer* peer = ConnectClient();
    // The throttle as the network worker sets it: a burst of fragments on a busy
    // machine stretches round trips, and a falling throttle would drop the
    // unreliable packets, as the protocol allows.
    ServerPeer().ThrottleConfigure(5000, 32, 0);
    peer->ThrottleConfigure(5000, 32, 0);
    // 1365 is one byte more than a fragment holds and gives the smallest split, into two; 100000
    // gives 74 fragments, the last with 428 bytes.
    for (size_t length : {size_t{1365}, size_t{100000}})
    {
        for (uint32_t flags : {uint32_t{ENET_PACKET_FLAG_RELIABLE}, uint32_t{ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT}})
        {
            std::vector<uint8_t> bytes = Pattern(length);
            // Cleared each round, so that the first entry is the packet of this round.
            serverPackets.clear();
            clientPackets.clear();
            ASSERT_EQ(peer->Send(0, ENetPacket::Create(bytes.data(), bytes.size(), flags)), 0);
            ASSERT_EQ(ServerPeer().Send(0, ENetPacket::Create(bytes.data(), bytes.size(), flags)), 0);
            ASSERT_TRUE(Pump([&] { return !serverPackets.empty() && !clientPackets.empty(); })) << length;
            EXPECT_EQ(serverPackets[0].data, bytes);
            EXPECT_EQ(clientPackets[0].data, bytes);
            EXPECT_EQ(serverPackets[0].flags, flags);
        }
    }
}

TEST_F(ENetHostTest, OversizedPacketsAreRefused)
{
    ConnectClient();
    ENetPacket* tooLong = ENetPacket::Create(nullptr, ENetHostDefaults::kMaximumPacketSize + 1, ENET_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(ServerPeer().Send(0, tooLong), -1);
    // A refused packet keeps no reference and still belongs to the caller, who must destroy it.
    // After a successful Send the peer owns it.
    EXPECT_EQ(tooLong->referenceCount, 0u);
    ENetPacket::Destroy(tooLong);
    ENetPacket* largest = ENetPacket::Create(nullptr, ENetHostDefaults::kMaximumPacketSize, ENET_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(ServerPeer().Send(0, largest), 0);
    // One reference for each fragment, rounded up: 5000 bytes would give 6363 / 1364, which is 4.
    EXPECT_EQ(largest->referenceCount, (ENetHostDefaults::kMaximumPacketSize + 1363) / 1364);
    ENetPacket* otherChannel = ENetPacket::Create("x", 1, ENET_PACKET_FLAG_RELIABLE);
    // The connection has channel 0 only, so channel 1 is refused.
    EXPECT_EQ(ServerPeer().Send(1, otherChannel), -1);
    ENetPacket::Destroy(otherChannel);
}

TEST_F(ENetHostTest, BroadcastWithoutPeersDestroysThePacket)
{
    // Static because the callback is a plain function pointer and its lambda can capture nothing.
    // It outlives the test, so it is reset for repeated runs.
    static bool freed = false;
    freed = false;
    ENetPacket* packet = ENetPacket::Create("x", 1, ENET_PACKET_FLAG_RELIABLE);
    packet->freeCallback = [](ENetPacket*) { freed = true; };
    // Broadcast takes the packet over even when no peer is there to receive it.
    server->Broadcast(0, packet);
    EXPECT_TRUE(freed);
}

TEST_F(ENetHostTest, ServerDisconnectReportsItsData)
{
    ENetPeer* peer = ConnectClient(1, 77);
    ServerPeer().Disconnect(2);
    // Two server events are the connect and the disconnect. The server learns of the end only
    // after the client has answered, so both hosts have to run.
    ASSERT_TRUE(Pump([&] { return serverEvents.size() == 2 && !clientEvents.empty(); }));
    EXPECT_EQ(serverEvents[1].type, ENET_EVENT_TYPE_DISCONNECT);
    EXPECT_EQ(serverEvents[1].data, 2u);
    EXPECT_EQ(clientEvents.back().type, ENET_EVENT_TYPE_DISCONNECT);
    EXPECT_EQ(clientEvents.back().data, 2u);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);
}

TEST_F(ENetHostTest, KickWithReasonDeliversThePacketFirst)
{
    ENetPeer* peer = ConnectClient();
    ASSERT_EQ(ServerPeer().Send(0, ENetPacket::Create("bye", 3, ENET_PACKET_FLAG_RELIABLE)), 0);
    server->Flush();
    // Unlike Disconnect, this waits until what is queued has been sent and acknowledged; a plain
    // Disconnect would throw away a reliable packet still in the queues.
    ServerPeer().DisconnectLater(2);
    ASSERT_TRUE(Pump([&] { return !clientEvents.empty() && clientEvents.back().type == ENET_EVENT_TYPE_DISCONNECT; }));
    ASSERT_EQ(clientPackets.size(), 1u);
    EXPECT_EQ(std::string(clientPackets[0].data.begin(), clientPackets[0].data.end()), "bye");
    EXPECT_EQ(clientEvents.back().data, 2u);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);
}

TEST_F(ENetHostTest, SessionIdsStepOnReuseOfASlot)
{
    std::vector<int> sessionIds;
    for (int round = 0; round < 3; ++round)
    {
        // Without this, ServerPeer would go on using the event of the round before, and
        // ConnectClient would not wait for the new one.
        serverEvents.clear();
        clientEvents.clear();
        ENetPeer* peer = ConnectClient();
        sessionIds.push_back(ServerPeer().outgoingSessionID);
        // Peer id 0 each time shows that the same slot is reused, so only the session id tells its
        // connections apart.
        EXPECT_EQ(ServerPeer().incomingPeerID, 0);
        peer->Disconnect(0);
        // Waits for the disconnect as well, so that the slot is free before the next round
        // connects.
        ASSERT_TRUE(Pump([&] { return serverEvents.size() == 2; }));
    }
    EXPECT_EQ(sessionIds, (std::vector<int>{0, 1, 2}));
}

TEST_F(ENetHostTest, HostileDatagramsAreDropped)
{
    ENetPeer* peer = ConnectClient();
    std::vector<std::vector<uint8_t>> datagrams = {
        {},
        {0x00},
        {0xFF, 0xFF, 0xFF},
        {0x0F, 0xFF, 0x02, 0xFF},                   // a connect cut short
        {0x00, 0x03, 0x0D, 0x00, 0x00, 0x01},       // peer id past the peer count
    };
    // Commands are numbered 1 to 12, so these four name none. Each entry is a complete four-byte
    // command header, so only the number can be at fault.
    std::vector<uint8_t> badNumbers = Header(*peer, true);
    for (uint8_t number : {0, 13, 14, 15})
        badNumbers.insert(badNumbers.end(), {static_cast<uint8_t>(number | kENetCommandFlagAcknowledge), 0, 0, 9});
    datagrams.push_back(badNumbers);
    std::vector<uint8_t> compressed = Header(*peer, false);
    // The first byte is the high half of the header word, hence the shift. The server was given no
    // compressor, so it cannot unpack this.
    compressed[0] |= kENetHeaderFlagCompressed >> 8;
    compressed.insert(compressed.end(), {ENET_PROTOCOL_COMMAND_PING, 0xFF, 0, 1});
    datagrams.push_back(compressed);
    std::vector<uint8_t> lengthPastEnd = Header(*peer, false);
    // The length field says 0x1000, which is 4096 bytes, while a single byte follows.
    lengthPastEnd.insert(lengthPastEnd.end(), {ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE, 0, 0, 0, 0, 1, 0x10, 0x00, 'x'});
    datagrams.push_back(lengthPastEnd);
    // A fixed seed makes the noise the same on every run. The first datagram has 1 + 12345 % 300 =
    // 46 bytes.
    uint32_t seed = 12345;
    for (int i = 0; i < 200; ++i)
    {
        std::vector<uint8_t> noise(1 + (seed % 300));
        for (uint8_t& byte : noise)
            byte = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
        datagrams.push_back(noise);
    }
    for (const auto& datagram : datagrams)
        if (!datagram.empty())
            SendRaw(datagram);

    // Both values lie just outside the permitted 1 to 255 channels.
    for (uint32_t channels : {0u, 256u})
    {
        // Peer id 0x0FFF: the sender of a connect has not been given an id yet.
        std::vector<uint8_t> connect{0x0F, 0xFF};
        ENetProtocol command;
        command.SetHeader(ENET_PROTOCOL_COMMAND_CONNECT | kENetCommandFlagAcknowledge, 0xFF);
        command.Set32(ENetField::kConnectChannelCount, channels);
        command.Set32(ENetField::kConnectMtu, 1400);
        command.Set32(ENetField::kConnectConnectId, 99 + channels);
        Append(connect, command);
        SendRaw(connect);
    }
    ASSERT_TRUE(PumpUntilRawRead());
    EXPECT_EQ(serverPackets.size(), 0u);
    // The first connection holds slot 0, so a connect that had slipped in would have taken slot 1.
    EXPECT_EQ(server->Peer(1).state, ENET_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(ServerPeer().state, ENET_PEER_STATE_CONNECTED);
    ExpectEchoPath(peer);
}

TEST_F(ENetHostTest, DatagramFromAnotherPortIsDropped)
{
    ENetPeer* peer = ConnectClient();
    ENetHost* stranger = ENetHost::Create(nullptr, 1, 1, 0, 0);
    // The header carries the peer and session ids of the real connection, so only the source port
    // differs from a datagram the client could send.
    std::vector<uint8_t> datagram = Header(*peer, false);
    ENetProtocol command;
    command.SetHeader(ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED | kENetCommandFlagUnsequenced, 0);
    command.Set16(ENetField::kUnsequencedGroup, 1);
    command.Set16(ENetField::kUnsequencedDataLength, 1);
    Append(datagram, command, {'z'});
    SendRawFrom(stranger->socket, datagram);
    ASSERT_TRUE(PumpUntilRawRead());
    EXPECT_TRUE(serverPackets.empty());
    // The very same bytes are accepted from the client's own socket, which shows that the contents
    // were not the reason for the drop.
    SendRaw(datagram);
    ASSERT_TRUE(Pump([&] { return !serverPackets.empty(); }));
    EXPECT_EQ(serverPackets[0].data, std::vector<uint8_t>{'z'});
    ENetHost::Destroy(stranger);
}

TEST_F(ENetHostTest, ForgedFragmentsNeverDeliverUnwrittenBytes)
{
    ENetPeer* peer = ConnectClient();
    const uint8_t reliable = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | kENetCommandFlagAcknowledge;
    const uint8_t unreliable = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
    std::vector<uint8_t> ten(10, 0xAB);

    // Two fragments of a 1000-byte packet that both write its first ten bytes.
    std::vector<uint8_t> overlap = Header(*peer, true);
    // Both fragment numbers arrive, so counting fragments alone would call the packet complete
    // with 990 bytes never written.
    Append(overlap, Fragment(reliable, 1, 1, 2, 0, 1000, 0, 10), ten);
    Append(overlap, Fragment(reliable, 2, 1, 2, 1, 1000, 0, 10), ten);
    SendRaw(overlap);
    // The client did not send those two itself: keep its own numbering in step.
    peer->channels[0].outgoingReliableSequenceNumber = 2;
    // The same with an unreliable packet that leaves a gap in the middle.
    std::vector<uint8_t> gap = Header(*peer, false);
    // These follow reliable number 2, which the pair above used up. Bytes 0 to 9 and 90 to 99 are
    // written, which leaves 80 between them untouched.
    Append(gap, Fragment(unreliable, 2, 1, 2, 0, 100, 0, 10), ten);
    Append(gap, Fragment(unreliable, 2, 1, 2, 1, 100, 90, 10), ten);
    SendRaw(gap);
    // Fragments that run past the total, have no bytes, or outnumber the bytes.
    std::vector<uint8_t> invalid = Header(*peer, false);
    // Offset 95 plus 10 bytes ends at 105, past the total of 100.
    Append(invalid, Fragment(unreliable, 2, 5, 2, 1, 100, 95, 10), ten);
    SendRaw(invalid);
    invalid = Header(*peer, false);
    Append(invalid, Fragment(unreliable, 2, 6, 2, 0, 100, 0, 0));
    SendRaw(invalid);
    invalid = Header(*peer, false);
    // Twenty fragments cannot share ten bytes with at least one byte each.
    Append(invalid, Fragment(unreliable, 2, 7, 20, 0, 10, 0, 1), {1});
    SendRaw(invalid);

    ASSERT_TRUE(PumpUntilRawRead());
    EXPECT_TRUE(serverPackets.empty());
    ExpectEchoPath(peer);
    // What the unfinished packets were charged must be given back too, not merely left
    // undelivered.
    EXPECT_EQ(ServerPeer().totalWaitingData, 0u);
}

TEST_F(ENetHostTest, AbandonedFragmentsReleaseTheirWaitingData)
{
    ENetPeer* peer = ConnectClient();
    std::vector<uint8_t> half = Header(*peer, false);
    Append(half, Fragment(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT, 0, 1, 2, 0, 20000, 0, 1000),
           std::vector<uint8_t>(1000, 1));
    SendRaw(half);
    ASSERT_TRUE(PumpUntilRawRead());
    // The charge is the announced total, although only 1000 bytes have come.
    EXPECT_EQ(ServerPeer().totalWaitingData, 20000u);

    // A later unreliable packet makes the unfinished one obsolete.
    std::vector<uint8_t> later = Header(*peer, false);
    ENetProtocol command;
    command.SetHeader(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE, 0);
    // Number 2 is newer than the unfinished packet's 1, and unreliable delivery never goes back,
    // so the older one is given up and its 20000 bytes are released.
    command.Set16(ENetField::kUnreliableSequenceNumber, 2);
    command.Set16(ENetField::kUnreliableDataLength, 1);
    Append(later, command, {'n'});
    SendRaw(later);
    ASSERT_TRUE(Pump([&] { return !serverPackets.empty(); }));
    EXPECT_EQ(serverPackets[0].data, std::vector<uint8_t>{'n'});
    EXPECT_EQ(ServerPeer().totalWaitingData, 0u);
}

namespace
{
// Holds no data itself; the caller must append as many bytes as the length says.
ENetProtocol Unreliable(uint16_t reliable, uint16_t unreliable, uint16_t length)
{
    ENetProtocol command;
    command.SetHeader(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE, 0);
    command.Set16(ENetField::kReliableSequenceNumber, reliable);
    command.Set16(ENetField::kUnreliableSequenceNumber, unreliable);
    command.Set16(ENetField::kUnreliableDataLength, length);
    return command;
}
}

TEST_F(ENetHostTest, ParkedEmptyCommandsCountTowardsTheWaitingLimit)
{
    ENetPeer* peer = ConnectClient();
    // Even an empty command costs something to keep. If its charge were zero, any number of them
    // could be parked without reaching the limit.
    const size_t record = ENetPeer::WaitingCharge(0);
    ASSERT_GT(record, 0u);
    server->maximumWaitingData = 100 * record;

    // Empty unreliable commands behind reliable number 1, which has not come.
    for (uint16_t first = 0; first < 300; first += 100)
    {
        std::vector<uint8_t> datagram = Header(*peer, false);
        // Unreliable numbers run from 1 to 300 over the three datagrams. The first hundred fill
        // the limit exactly and the other two hundred are dropped.
        for (uint16_t number = first; number < first + 100; ++number)
            Append(datagram, Unreliable(1, number + 1, 0));
        SendRaw(datagram);
    }
    ASSERT_TRUE(PumpUntilRawRead());
    EXPECT_EQ(ServerPeer().totalWaitingData, 100 * record);
    EXPECT_EQ(ServerPeer().channels[0].incomingUnreliableCommands.size(), 100u);

    // Once the reliable packet comes, what was parked is delivered and the
    // count goes back to nothing.
    server->maximumWaitingData = ENetHostDefaults::kMaximumWaitingData;
    // The packet sent here is reliable number 1, the one the parked commands wait for.
    ExpectEchoPath(peer);
    // The hundred parked commands and the reliable packet.
    ASSERT_TRUE(Pump([&] { return serverPackets.size() == 101; }));
    EXPECT_EQ(ServerPeer().totalWaitingData, 0u);
}

TEST_F(ENetHostTest, AnnouncedFragmentTotalsCountBeforeAllocating)
{
    ENetPeer* peer = ConnectClient();
    server->maximumWaitingData = 100000;
    const uint8_t reliable = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | kENetCommandFlagAcknowledge;
    std::vector<uint8_t> one{1};

    std::vector<uint8_t> first = Header(*peer, true);
    // One byte arrives, but it announces 60000, and that is what gets charged.
    Append(first, Fragment(reliable, 1, 1, 60, 0, 60000, 0, 1), one);
    SendRaw(first);
    ASSERT_TRUE(PumpUntilRawRead());
    EXPECT_EQ(ServerPeer().totalWaitingData, 60000u);

    // A second start would pass the limit: refused before it holds anything.
    std::vector<uint8_t> second = Header(*peer, true);
    // Starts at 61 because the first packet claims numbers 1 to 60. 60000 + 50000 is 110000, over
    // the limit of 100000.
    Append(second, Fragment(reliable, 61, 61, 50, 0, 50000, 0, 1), one);
    SendRaw(second);
    ASSERT_TRUE(PumpUntilRawRead());
    EXPECT_EQ(ServerPeer().totalWaitingData, 60000u);
    EXPECT_EQ(ServerPeer().channels[0].incomingReliableCommands.size(), 1u);
    // Refusing the fragment does not end the connection.
    EXPECT_EQ(ServerPeer().state, ENET_PEER_STATE_CONNECTED);
}

TEST_F(ENetHostTest, EveryAcknowledgementGoesOutWithinAServicePass)
{
    ENetPeer* peer = ConnectClient();
    // Full datagrams of pings, each asking for an acknowledgement: each takes 32
    // datagrams to answer.
    const size_t pingsPerDatagram = (ENetProtocolLimits::kMaximumMtu - kENetHeaderSize) / 4;
    for (int datagram = 0; datagram < 4; ++datagram)
    {
        std::vector<uint8_t> pings = Header(*peer, true);
        for (size_t i = 0; i < pingsPerDatagram; ++i)
        {
            ENetProtocol ping;
            ping.SetHeader(ENET_PROTOCOL_COMMAND_PING | kENetCommandFlagAcknowledge, 0xFF);
            ping.Set16(ENetField::kReliableSequenceNumber, static_cast<uint16_t>(datagram * 1000 + i));
            Append(pings, ping);
        }
        SendRaw(pings);
    }
    uint32_t sentBefore = server->totalSentPackets;
    // The server alone: the acknowledgements must leave within its own passes.
    const uint32_t target = rawBase + rawUnread;
    // Closes the batch by hand, because PumpUntilRawRead would service the client as well.
    rawUnread = 0;
    ENetEvent event;
    ASSERT_TRUE(WaitUntil([&] {
        server->Service(&event, 1);
        return server->totalReceivedPackets >= target;
    }));
    // One more pass without waiting, so that answers to the last datagram read can leave too.
    server->Service(&event, 0);
    EXPECT_TRUE(ServerPeer().acknowledgements.empty());
    // One datagram holds at most 32 commands, hence the division. It is a lower bound, as the
    // server may send other datagrams too.
    EXPECT_GE(server->totalSentPackets - sentBefore, 4 * pingsPerDatagram / 32);
    ExpectEchoPath(peer);
}

TEST_F(ENetHostTest, WhatAPeerHoldsToSendIsBounded)
{
    ConnectClient();
    const std::vector<uint8_t> bytes = Pattern(10000);
    // 10000 bytes make 11363 / 1364 = 8 fragments, and the charge depends on that number as well
    // as on the length.
    const size_t charge = ENetPeer::OutgoingCharge(bytes.size(), (bytes.size() + 1363) / 1364);
    server->maximumOutgoingData = 10 * charge;
    // A refused packet stays with the caller, so it is destroyed here; an accepted one is the
    // peer's.
    auto send = [&](uint32_t flags) {
        ENetPacket* packet = ENetPacket::Create(bytes.data(), bytes.size(), flags);
        int result = ServerPeer().Send(0, packet);
        if (result < 0)
            ENetPacket::Destroy(packet);
        return result;
    };

    // Nothing is sent meanwhile: the client takes nothing.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(send(ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT), 0);
    // At the bound the unreliable packets not yet sent make room first.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(send(ENET_PACKET_FLAG_RELIABLE), 0) << i;
    // Four unreliable and six reliable packets fill the bound. Each of the last four reliable ones
    // pushes out an unreliable one, so ten reliable packets remain.
    EXPECT_EQ(ServerPeer().totalOutgoingData, 10 * charge);
    EXPECT_FALSE(ServerPeer().outgoingLimitReached);
    // Then the peer is refused, and its owner told, which decides what to do.
    EXPECT_EQ(send(ENET_PACKET_FLAG_RELIABLE), -1);
    // An unreliable packet is refused as well, since nothing is left that could make room for it.
    EXPECT_EQ(send(0), -1);
    EXPECT_TRUE(ServerPeer().outgoingLimitReached);
    EXPECT_EQ(ServerPeer().state, ENET_PEER_STATE_CONNECTED);

    // What the client acknowledges is taken off.
    ASSERT_TRUE(Pump([&] { return clientPackets.size() == 10 && ServerPeer().totalOutgoingData == 0; }));
    // The unreliable packets that were pushed out never reached the client.
    for (const Received& packet : clientPackets)
        EXPECT_EQ(packet.flags, ENET_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(send(ENET_PACKET_FLAG_RELIABLE), 0);
    ASSERT_TRUE(Pump([&] { return ServerPeer().totalOutgoingData == 0; }));
}

TEST_F(ENetHostTest, EveryWayOutOfTheQueuesTakesItsShareOff)
{
    ConnectClient();
    // With no deceleration the throttle cannot fall, so the unreliable packets below are sent
    // rather than dropped.
    ServerPeer().ThrottleConfigure(5000, 32, 0);
    // Sent unreliably, or sent and acknowledged.
    const struct
    {
        size_t length;
        uint32_t flags;
    } kinds[] = {
        {0, 0}, {100, 0}, {100, ENET_PACKET_FLAG_UNSEQUENCED}, {5000, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT},
        {5000, 0}, {100, ENET_PACKET_FLAG_RELIABLE}, {100000, ENET_PACKET_FLAG_RELIABLE},
    };
    for (const auto& kind : kinds)
    {
        std::vector<uint8_t> bytes = Pattern(kind.length);
        ASSERT_EQ(ServerPeer().Send(0, ENetPacket::Create(bytes.data(), bytes.size(), kind.flags)), 0);
    }
    // Makes sure that something was counted, or the wait below would succeed without testing
    // anything.
    ASSERT_GT(ServerPeer().totalOutgoingData, 0u);
    ASSERT_TRUE(Pump([&] { return ServerPeer().totalOutgoingData == 0; }));

    // Dropped by the throttle.
    ServerPeer().packetThrottle = 0;
    // Without acceleration the throttle stays at zero however good the round trips are.
    ServerPeer().packetThrottleAcceleration = 0;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ServerPeer().Send(0, ENetPacket::Create("u", 1, 0)), 0);
    ASSERT_TRUE(Pump([&] { return ServerPeer().totalOutgoingData == 0; }));

    // Gone with the connection.
    ASSERT_EQ(ServerPeer().Send(0, ENetPacket::Create("r", 1, ENET_PACKET_FLAG_RELIABLE)), 0);
    ServerPeer().Disconnect(2);
    // Checked with no servicing in between: Disconnect itself empties the queues and takes their
    // share off.
    EXPECT_EQ(ServerPeer().totalOutgoingData, 0u);
}
