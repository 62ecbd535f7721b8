// A small host of the test suite around the server's ENet transport. It echoes
// every received packet back on its channel with its flags, reports events on
// standard output, one line each, and takes commands on standard input:
//   disconnect|later|now <peer> <data>   end a connection in one of three ways
//   send <peer> <flags> <length>          send a generated packet (byte i = i % 251)
//   info <peer>                           print the peer's state, settings and address
//   unverified <ms>                       how long a remote may take to acknowledge its connect
//   quit
// Usage: bwk-enet-test-host <hostaddress> <port> <peers>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "net/AddressResolve.h"
#include "net/enet/ENet.h"
#include "net/enet/ENetHost.h"

namespace
{
// Runs a single-threaded loop that takes turns between commands and network events. On each turn
// main lets PollInput drain standard input into HandleCommand, hands events that are already
// queued to HandleEvent, then services the host for up to a millisecond. Commands act on the peers
// directly, while what the remote side does comes back as events. The loop ends on "quit" or when
// the input ends.
std::string PeerAddress(const ENetPeer& peer)
{
    char text[64];
    // A non-zero result means no text was produced; the "?" keeps the number of words in the line
    // the same.
    if (ENetAddress::GetHostIp(&peer.address, text, sizeof(text)) != 0)
        return "?";
    return text;
}

void Report(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    // Output to a pipe is block buffered, so without the flush a waiting reader would not see the
    // line in time.
    std::fflush(stdout);
}

// Sends the received packet itself rather than a copy. A successful Send takes it over; after a
// refusal it still belongs here and must be destroyed.
void Echo(ENetEvent& event)
{
    ENetPacket* packet = event.packet;
    Report("RECEIVE " + std::to_string(event.peer->incomingPeerID) + " " + std::to_string(event.channelID) + " " +
           std::to_string(packet->flags & ~ENET_PACKET_FLAG_SENT) + " " + std::to_string(packet->dataLength));
    // The sent mark is the transport's own bookkeeping, so it is cleared before requeueing; the
    // other flags stay, and a reliable packet returns reliable.
    packet->flags &= ~ENET_PACKET_FLAG_SENT;
    if (event.peer->Send(event.channelID, packet) != 0)
        ENetPacket::Destroy(packet);
}

void HandleEvent(ENetEvent& event)
{
    ENetPeer* peer = event.peer;
    switch (event.type)
    {
    case ENET_EVENT_TYPE_CONNECT:
        // With a deceleration of 0 the throttle never drops, so a poor round trip time does not
        // make ENet discard unreliable packets.
        peer->ThrottleConfigure(5000, 32, 0);
        Report("CONNECT " + std::to_string(peer->incomingPeerID) + " " + std::to_string(event.data) + " " +
               PeerAddress(*peer) + " " + std::to_string(peer->address.port) + " " +
               std::to_string(peer->ChannelCount()) + " " + std::to_string(peer->mtu));
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        Report("DISCONNECT " + std::to_string(peer->incomingPeerID) + " " + std::to_string(event.data));
        break;
    case ENET_EVENT_TYPE_RECEIVE:
        Echo(event);
        break;
    default:
        break;
    }
}

bool HandleCommand(ENetHost& host, const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    // A peer, or the milliseconds of "unverified".
    size_t number = 0;
    // A missing number leaves 0 and a failed stream, so later reads fail too.
    words >> verb >> number;
    if (verb == "quit")
        return false;
    // Comes before the range check, since its number is no peer index: 5000 would be refused on a
    // host of 8 peers.
    if (verb == "unverified")
    {
        host.unverifiedTimeout = static_cast<uint32_t>(number);
        Report("SET " + std::to_string(host.unverifiedTimeout));
        return true;
    }
    if (number >= host.peerCount)
    {
        Report("ERROR bad peer");
        return true;
    }
    ENetPeer& peer = host.Peer(number);
    uint32_t value = 0;
    // A missing value fails the condition and falls through to "bad command": "later 2" reads peer
    // 2, then finds no data.
    if (verb == "disconnect" && words >> value)
        peer.Disconnect(value);
    else if (verb == "later" && words >> value)
        peer.DisconnectLater(value);
    else if (verb == "now" && words >> value)
        peer.DisconnectNow(value);
    else if (verb == "send" && words >> value)
    {
        size_t length = 0;
        words >> length;
        std::vector<uint8_t> bytes(length);
        // A length of 300 gives bytes 0 to 250, then 0 to 48.
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<uint8_t>(i % 251);
        ENetPacket* packet = ENetPacket::Create(bytes.data(), length, value);
        int result = peer.Send(0, packet);
        if (result != 0)
            ENetPacket::Destroy(packet);
        // A result of 0 means the packet was queued, not that it arrived.
        Report("SENT " + std::to_string(result));
    }
    else if (verb == "info")
        Report("INFO " + std::to_string(peer.state) + " " + std::to_string(peer.ChannelCount()) + " " +
               std::to_string(peer.mtu) + " " + std::to_string(peer.packetThrottleInterval) + " " +
               std::to_string(peer.packetThrottleAcceleration) + " " + std::to_string(peer.packetThrottleDeceleration) +
               " " + std::to_string(peer.roundTripTime) + " " + std::to_string(peer.outgoingSessionID) + " " +
               std::to_string(peer.incomingSessionID) + " " + PeerAddress(peer));
    else
        Report("ERROR bad command");
    return true;
}

// Reads whatever commands wait on standard input without blocking the loop.
bool PollInput(ENetHost& host, std::string& pending)
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    while (poll(&input, 1, 0) > 0)
    {
        char buffer[512];
        ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
        // End of input or a read error stops the host just as "quit" does.
        if (count <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(count));
        // An unfinished line stays in pending for a later read: "info 1\nqu" runs the first
        // command and keeps "qu".
        for (size_t end; (end = pending.find('\n')) != std::string::npos;)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!HandleCommand(host, line))
                return false;
        }
    }
    return true;
}
}

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: %s <hostaddress> <port> <peers>\n", argv[0]);
        return 2;
    }
    Endpoint endpoint;
    if (!AddressResolve::ResolveBindAddress(argv[1], endpoint))
    {
        Report("FAILED resolve");
        return 1;
    }
    ENetAddress address;
    endpoint.ToENetAddress(address);
    address.port = static_cast<uint16_t>(std::atoi(argv[2]));
    ENetHost* host = ENetHost::Create(&address, static_cast<size_t>(std::atoi(argv[3])), 1, 0, 0);
    if (host == nullptr)
    {
        Report("FAILED create");
        return 1;
    }
    // Prints the port held by the host, not the argument.
    Report("READY " + std::to_string(host->address.port) + " " + endpoint.description);

    std::string pending;
    while (PollInput(*host, pending))
    {
        ENetEvent event;
        while (host->CheckEvents(&event) > 0)
            HandleEvent(event);
        // The 1 ms wait paces the loop and bounds how long an idle host leaves a command unread.
        if (host->Service(&event, 1) > 0)
            HandleEvent(event);
    }
    // No Service call follows the last commands, so this sends what they queued before the host
    // goes.
    host->Flush();
    ENetHost::Destroy(host);
    return 0;
}
