// ENet benchmark: the server's own transport and the real ENet library, each as
// an echo server on loopback, measured with the same libenet client: reliable
// messages per second (pipelined) and round-trip time (one message at a time).
// Usage: bwk-enet-bench [messages] [round trips]
#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "EnetBenchServer.h"

namespace
{
using Clock = std::chrono::steady_clock;

struct Result
{
    double messagesPerSecond = 0;
    double roundTripMs = 0;
    bool ok = false;
};

void RunLibEchoServer(std::atomic<uint16_t>& port, const std::atomic<bool>& stop)
{
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* host = enet_host_create(&address, 8, 1, 0, 0);
    if (host == nullptr)
    {
        port = 0;
        return;
    }
    ENetAddress bound;
    enet_socket_get_address(host->socket, &bound);
    port = bound.port;
    ENetEvent event;
    while (!stop)
    {
        while (enet_host_check_events(host, &event) > 0 || enet_host_service(host, &event, 1) > 0)
        {
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                enet_peer_throttle_configure(event.peer, 5000, 32, 0);
            else if (event.type == ENET_EVENT_TYPE_RECEIVE && enet_peer_send(event.peer, event.channelID, event.packet) != 0)
                enet_packet_destroy(event.packet);
        }
    }
    enet_host_flush(host);
    enet_host_destroy(host);
}

// Services the client until `done` or the deadline; counts echoes it receives.
bool ServiceUntil(ENetHost* client, const std::function<bool()>& done, int& received, double seconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    ENetEvent event;
    while (!done())
    {
        if (Clock::now() > deadline)
            return false;
        if (enet_host_service(client, &event, 1) > 0)
        {
            do
            {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                {
                    ++received;
                    enet_packet_destroy(event.packet);
                }
            } while (enet_host_check_events(client, &event) > 0);
        }
    }
    return true;
}

Result Measure(uint16_t port, int messages, int roundTrips)
{
    Result result;
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    ENetPeer* peer = enet_host_connect(client, &address, 1, 0);
    int received = 0;
    if (!ServiceUntil(client, [&] { return peer->state == ENET_PEER_STATE_CONNECTED; }, received, 5))
    {
        enet_host_destroy(client);
        return result;
    }

    const char payload[64] = "brindlewick benchmark message";
    const int window = 256;
    int sent = 0;
    auto start = Clock::now();
    bool finished = ServiceUntil(client, [&] {
        while (sent < messages && sent - received < window)
        {
            enet_peer_send(peer, 0, enet_packet_create(payload, sizeof(payload), ENET_PACKET_FLAG_RELIABLE));
            ++sent;
        }
        return received >= messages;
    }, received, 60);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.messagesPerSecond = messages / seconds;

    double totalMs = 0;
    for (int i = 0; i < roundTrips && finished; ++i)
    {
        int before = received;
        auto sentAt = Clock::now();
        enet_peer_send(peer, 0, enet_packet_create(payload, sizeof(payload), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(client);
        finished = ServiceUntil(client, [&] { return received > before; }, received, 5);
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count();
    }
    result.roundTripMs = roundTrips > 0 ? totalMs / roundTrips : 0;
    result.ok = finished;
    enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(client);
    return result;
}

Result RunAgainst(void (*server)(std::atomic<uint16_t>&, const std::atomic<bool>&), int messages, int roundTrips)
{
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> bound{0};
    std::thread thread([&] { server(bound, stop); });
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (bound == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Result result;
    if (bound != 0)
        result = Measure(bound, messages, roundTrips);
    stop = true;
    thread.join();
    return result;
}
}

int main(int argc, char** argv)
{
    int messages = argc > 1 ? std::atoi(argv[1]) : 100000;
    int roundTrips = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (enet_initialize() != 0)
        return 1;

    Result own = RunAgainst(RunOwnEchoServer, messages, roundTrips);
    Result lib = RunAgainst(RunLibEchoServer, messages, roundTrips);
    enet_deinitialize();
    if (!own.ok || !lib.ok)
    {
        std::printf("benchmark failed (own %s, libenet %s)\n", own.ok ? "ok" : "failed", lib.ok ? "ok" : "failed");
        return 1;
    }
    std::printf("%-22s %14s %12s\n", "echo server", "reliable msg/s", "rtt ms");
    std::printf("%-22s %14.0f %12.3f\n", "server's own ENet", own.messagesPerSecond, own.roundTripMs);
    std::printf("%-22s %14.0f %12.3f\n", "libenet", lib.messagesPerSecond, lib.roundTripMs);
    std::printf("%-22s %14.2f %12.2f\n", "ratio (own / libenet)", own.messagesPerSecond / lib.messagesPerSecond,
                own.roundTripMs / lib.roundTripMs);
    return 0;
}
