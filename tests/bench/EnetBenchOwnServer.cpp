// The benchmark's echo server on the server's own ENet transport, set up as the
// network worker sets up its host: channel limit 1, no bandwidth limits, 1 ms
// service time-out, throttle 5000/32/0.
#include "EnetBenchServer.h"

#include "net/enet/ENetHost.h"

void RunOwnEchoServer(EchoServerStats& stats, const std::atomic<bool>& stop)
{
    uint64_t allocationsAtStart = ThreadAllocations();
    ENetAddress address;
    ENetAddress::SetHostIp(&address, "::ffff:127.0.0.1");
    ENetHost* host = ENetHost::Create(&address, 8, 1, 0, 0);
    if (host == nullptr)
        return;
    stats.port = host->address.port;
    ENetEvent event;
    while (!stop)
    {
        while (host->CheckEvents(&event) > 0 || host->Service(&event, 1) > 0)
        {
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                event.peer->ThrottleConfigure(5000, 32, 0);
            else if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                if (event.peer->Send(event.channelID, event.packet) != 0)
                    ENetPacket::Destroy(event.packet);
                stats.echoed.fetch_add(1, std::memory_order_relaxed);
            }
            stats.allocations.store(ThreadAllocations() - allocationsAtStart, std::memory_order_relaxed);
            stats.datagramsSent.fetch_add(host->totalSentPackets, std::memory_order_relaxed);
            host->totalSentPackets = 0;
        }
    }
    host->Flush();
    ENetHost::Destroy(host);
}
