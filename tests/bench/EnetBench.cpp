// ENet benchmark: the server's own transport and the real ENet library, each as
// an echo server on loopback, measured with the same libenet client: reliable
// messages per second (pipelined), round-trip time (one message at a time) and
// the echo server's allocations per echoed message. The two servers take turns
// over several rounds, so that a busy machine weighs on both alike; the verdict
// is the median of the rounds' ratios.
// Usage: bwk-enet-bench [messages] [round trips] [rounds]
#include <enet/enet.h>
#include <pthread.h>

#include <algorithm>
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
using EchoServer = void (*)(EchoServerStats&, const std::atomic<bool>&);

constexpr size_t kMessageSizes[] = {64, 1000};
// Upper bound on messages sent but not yet echoed back. With 300 sent and 50 received, 250 are in
// flight, so six more go out before the client returns to servicing.
constexpr int kWindow = 256;

// One server's figures for one run. `ok` starts false, so a server that never starts or a
// connection that never opens counts as a failure without further marking.
struct Result
{
    double messagesPerSecond = 0;
    double roundTripMs = 0;
    double allocationsPerMessage = 0;
    double datagramsPerMessage = 0;
    bool ok = false;
};

struct Settings
{
    int messages = 50000;
    int roundTrips = 500;
    int rounds = 5;
};
}

// Runs on a thread of its own, since ThreadAllocations() counts per thread: the client's
// allocations then stay out of the server's figure.
void RunLibEchoServer(EchoServerStats& stats, const std::atomic<bool>& stop)
{
    uint64_t allocationsAtStart = ThreadAllocations();
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    // Port 0 lets the system pick a free port, so the real one has to be read back from the bound
    // socket.
    address.port = 0;
    ENetHost* host = enet_host_create(&address, 8, 1, 0, 0);
    if (host == nullptr)
        return;
    ENetAddress bound;
    enet_socket_get_address(host->socket, &bound);
    // A non-zero port is the signal RunAgainst polls for, so it is published only once the host
    // exists.
    stats.port = bound.port;
    ENetEvent event;
    while (!stop)
    {
        // Events already queued are taken first, without touching the socket; the service call
        // then waits up to 1 ms. `stop` is looked at again once no event turns up.
        while (enet_host_check_events(host, &event) > 0 || enet_host_service(host, &event, 1) > 0)
        {
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                enet_peer_throttle_configure(event.peer, 5000, 32, 0);
            else if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                // The received packet itself is sent back, which keeps its flags and avoids a
                // copy. A successful send hands it to ENet; after a failed one it still belongs to
                // this loop.
                if (enet_peer_send(event.peer, event.channelID, event.packet) != 0)
                    enet_packet_destroy(event.packet);
                stats.echoed.fetch_add(1, std::memory_order_relaxed);
            }
            stats.allocations.store(ThreadAllocations() - allocationsAtStart, std::memory_order_relaxed);
            stats.datagramsSent.fetch_add(host->totalSentPackets, std::memory_order_relaxed);
            // Reset after each reading, so that the addition above takes in just the datagrams
            // sent since the last one.
            host->totalSentPackets = 0;
        }
    }
    enet_host_flush(host);
    enet_host_destroy(host);
}

namespace
{
// Services the client until `done` or the deadline; counts echoes it receives.
bool ServiceUntil(ENetHost* client, const std::function<bool()>& done, int& received, double seconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    ENetEvent event;
    // `done` may have side effects: in the pipelined phase it also refills the send window. It is
    // tested before the deadline, so a condition that already holds succeeds even when time is up.
    while (!done())
    {
        if (Clock::now() > deadline)
            return false;
        if (enet_host_service(client, &event, 1) > 0)
        {
            // Drains the events queued by one service call before `done` runs again, so the window
            // is refilled once per batch and not per echo.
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

Result Measure(EchoServerStats& stats, size_t size, const Settings& settings)
{
    Result result;
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = stats.port;
    ENetPeer* peer = enet_host_connect(client, &address, 1, 0);
    int received = 0;
    // The connect event needs no handling of its own; servicing the host moves the peer to the
    // connected state, which the condition watches.
    if (!ServiceUntil(client, [&] { return peer->state == ENET_PEER_STATE_CONNECTED; }, received, 5))
    {
        enet_host_destroy(client);
        return result;
    }

    std::vector<char> payload(size, 'b');
    int sent = 0;
    // Snapshots taken after the connection stands, so that creating the host and the handshake
    // stay out of the per-message figures.
    uint64_t echoedBefore = stats.echoed;
    uint64_t allocationsBefore = stats.allocations;
    uint64_t datagramsBefore = stats.datagramsSent;
    auto start = Clock::now();
    bool finished = ServiceUntil(client, [&] {
        while (sent < settings.messages && sent - received < kWindow)
        {
            enet_peer_send(peer, 0, enet_packet_create(payload.data(), size, ENET_PACKET_FLAG_RELIABLE));
            ++sent;
        }
        return received >= settings.messages;
    }, received, 60);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.messagesPerSecond = settings.messages / seconds;
    uint64_t echoed = stats.echoed - echoedBefore;
    // Without a single echo the division has no meaning, and the per-message figures stay 0.
    if (echoed > 0)
    {
        result.allocationsPerMessage =
            static_cast<double>(stats.allocations - allocationsBefore) / static_cast<double>(echoed);
        result.datagramsPerMessage =
            static_cast<double>(stats.datagramsSent - datagramsBefore) / static_cast<double>(echoed);
    }

    double totalMs = 0;
    for (int i = 0; i < settings.roundTrips && finished; ++i)
    {
        // The pipelined phase ended with its echoes all received, so the next one to arrive
        // belongs to this message.
        int before = received;
        auto sentAt = Clock::now();
        enet_peer_send(peer, 0, enet_packet_create(payload.data(), size, ENET_PACKET_FLAG_RELIABLE));
        // Sends the message at once instead of leaving it queued until the next service call.
        enet_host_flush(client);
        finished = ServiceUntil(client, [&] { return received > before; }, received, 5);
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count();
    }
    result.roundTripMs = settings.roundTrips > 0 ? totalMs / settings.roundTrips : 0;
    result.ok = finished;
    // Notifies the server without waiting for an answer, so the client host can be destroyed right
    // after.
    enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(client);
    return result;
}

// Each run gets a fresh thread and fresh counters, so nothing carries over between servers or
// rounds.
Result RunAgainst(EchoServer server, size_t size, const Settings& settings)
{
    std::atomic<bool> stop{false};
    EchoServerStats stats;
    std::thread thread([&] {
        // Named for a profiler, which can then tell the two servers apart.
        pthread_setname_np(pthread_self(), server == RunOwnEchoServer ? "own-echo" : "lib-echo");
        server(stats, stop);
    });
    // A server that fails to create its host leaves the port at 0; the wait then runs its full
    // five seconds and the result stays not ok.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (stats.port == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Result result;
    if (stats.port != 0)
        result = Measure(stats, size, settings);
    // Must come before the join, or the server loop would not end. The join in turn keeps `stop`
    // and `stats` alive for as long as the thread uses them.
    stop = true;
    thread.join();
    return result;
}

// Takes a copy, so sorting leaves the caller's order alone. 0.9, 1.2, 1.0 gives 1.0; 0.9, 1.0,
// 1.1, 1.2 gives 1.05. The list must not be empty.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintResult(int round, const char* name, const Result& result)
{
    std::printf("%5d  %-18s %14.0f %10.3f %12.2f %12.3f\n", round, name, result.messagesPerSecond, result.roundTripMs,
                result.allocationsPerMessage, result.datagramsPerMessage);
}

// The rounds of one message size; false when a connection or an echo failed.
bool RunSize(size_t size, const Settings& settings)
{
    std::printf("%zu-byte reliable messages, %d per round, %d in flight\n", size, settings.messages, kWindow);
    std::printf("%5s  %-18s %14s %10s %12s %12s\n", "round", "echo server", "reliable msg/s", "rtt ms", "allocs/msg",
                "sent dg/msg");
    std::vector<double> throughputRatios, roundTripRatios;
    for (int round = 1; round <= settings.rounds; ++round)
    {
        // Alternate which server goes first, so neither always meets the
        // machine in the same state.
        bool ownFirst = round % 2 == 1;
        Result first = RunAgainst(ownFirst ? RunOwnEchoServer : RunLibEchoServer, size, settings);
        Result second = RunAgainst(ownFirst ? RunLibEchoServer : RunOwnEchoServer, size, settings);
        const Result& own = ownFirst ? first : second;
        const Result& lib = ownFirst ? second : first;
        if (!own.ok || !lib.ok)
        {
            std::printf("benchmark failed (own %s, libenet %s)\n", own.ok ? "ok" : "failed", lib.ok ? "ok" : "failed");
            return false;
        }
        PrintResult(round, "server's own ENet", own);
        PrintResult(round, "libenet", lib);
        // Above 1 the server's own transport moves more messages; for the round-trip ratio, below
        // 1 means it answers faster.
        throughputRatios.push_back(own.messagesPerSecond / lib.messagesPerSecond);
        roundTripRatios.push_back(own.roundTripMs / lib.roundTripMs);
    }
    std::printf("median ratio (own / libenet) %.2f %.2f\n\n", Median(throughputRatios), Median(roundTripRatios));
    return true;
}
}

int main(int argc, char** argv)
{
    Settings settings;
    // Text that is not a number reads as 0 and is raised to 1.
    if (argc > 1)
        settings.messages = std::max(1, std::atoi(argv[1]));
    // Zero is allowed here and skips the round-trip phase.
    if (argc > 2)
        settings.roundTrips = std::max(0, std::atoi(argv[2]));
    // At least one round, which Median relies on.
    if (argc > 3)
        settings.rounds = std::max(1, std::atoi(argv[3]));
    if (enet_initialize() != 0)
        return 1;
    bool ok = true;
    // After a failed size the remaining ones are skipped, yet ENet is still shut down and the exit
    // code is 1.
    for (size_t size : kMessageSizes)
        ok = ok && RunSize(size, settings);
    enet_deinitialize();
    return ok ? 0 : 1;
}
