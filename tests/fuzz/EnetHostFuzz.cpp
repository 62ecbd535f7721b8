// Datagrams from connected peers, the way the network worker's host meets
// them: a host on loopback with four slots, two hand-made clients connected to
// it over real sockets, then each datagram of the input sent from one of them
// and the host serviced until it is idle.
//
// An input is a list of datagrams split at Separator. The first byte of each
// picks the client (bit 0) and whether that client's peer id and session are
// patched into the header (bit 1), so that most datagrams get past the peer
// check; the rest of it is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "DatagramClient.h"
#include "FuzzSupport.h"
#include "net/enet/ENet.h"
#include "net/enet/ENetHost.h"

namespace
{
constexpr std::string_view Separator = "\xFE\xED\xFA\xCE";
constexpr size_t ClientCount = 2;
constexpr uint32_t HandshakeTimeoutMs = 1000;
// Far more events than any input of libFuzzer's sizes can cause: a host that
// is still busy after this many has stopped going idle.
constexpr int EventLimit = 100000;

struct Datagram
{
    size_t client = 0;
    bool patch = false;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Services the host until no event is left; the connects among the events are
// counted, and the packet of each receive is the receiver's to destroy.
int ServiceUntilIdle(ENetHost& host)
{
    int connects = 0;
    ENetEvent event;
    for (int count = 0; host.Service(&event, 0) > 0; ++count)
    {
        FuzzSupport::Check(count < EventLimit, "the host never went idle");
        FuzzSupport::Check(event.peer >= host.Peers() && event.peer < host.Peers() + host.peerCount,
                           "an event names no peer of the host");
        if (event.type == ENET_EVENT_TYPE_CONNECT)
            ++connects;
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
        {
            FuzzSupport::Check(event.packet != nullptr && event.packet->dataLength <= host.maximumPacketSize,
                               "a received packet is missing or too long");
            ENetPacket::Destroy(event.packet);
        }
    }
    FuzzSupport::Check(host.connectedPeers <= host.peerCount, "more peers connected than the host has slots");
    return connects;
}

struct HostDeleter
{
    void operator()(ENetHost* host) const { ENetHost::Destroy(host); }
};

std::unique_ptr<ENetHost, HostDeleter> CreateHost()
{
    ENetAddress address;
    ENetAddress::SetHostIp(&address, "::1");
    std::unique_ptr<ENetHost, HostDeleter> host(ENetHost::Create(&address, 4, 2, 0, 0));
    FuzzSupport::Check(host != nullptr, "no host on loopback");
    return host;
}

void Connect(ENetHost& host, DatagramClient& client)
{
    FuzzSupport::Check(client.Open(), "no client socket on loopback");
    client.SendConnect();
    ServiceUntilIdle(host);
    FuzzSupport::Check(client.AcknowledgeVerify(HandshakeTimeoutMs), "the host did not answer a connect");
    FuzzSupport::Check(ServiceUntilIdle(host) == 1, "a client did not connect");
}

template <typename Visit>
void ForEachDatagram(const uint8_t* data, size_t size, Visit visit)
{
    std::string_view rest = FuzzSupport::Text(data, size);
    while (!rest.empty())
    {
        const size_t end = rest.find(Separator);
        const std::string_view piece = rest.substr(0, end);
        if (!piece.empty())
        {
            const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
            visit(Datagram{bytes[0] & 1u, (bytes[0] & 2u) != 0, bytes + 1, piece.size() - 1});
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + Separator.size());
    }
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::SilenceLog();
    FuzzSupport::Check(ENet::Initialize() == 0, "the transport did not start");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto host = CreateHost();
    std::unique_ptr<DatagramClient> clients[ClientCount];
    for (size_t i = 0; i < ClientCount; ++i)
    {
        clients[i] = std::make_unique<DatagramClient>(host->address, static_cast<uint16_t>(i));
        Connect(*host, *clients[i]);
    }
    ForEachDatagram(data, size, [&](const Datagram& datagram) {
        DatagramClient& client = *clients[datagram.client];
        client.Send(datagram.data, datagram.size, datagram.patch);
        ServiceUntilIdle(*host);
        client.Drain();
    });
    return 0;
}
