// The echo servers of the ENet benchmark, behind an interface free of either
// library's types, so that each lives in its own translation unit.
#pragma once

#include <atomic>
#include <cstdint>

// What an echo server reports while it runs; the benchmark reads it between
// the phases of a measurement.
struct EchoServerStats
{
    // The bound loopback port, set before the loop starts; stays 0 on failure.
    std::atomic<uint16_t> port{0};
    std::atomic<uint64_t> echoed{0};
    // Datagrams the server's host sent, counted from the start.
    std::atomic<uint64_t> datagramsSent{0};
    // Allocations made by the server's thread since it started.
    std::atomic<uint64_t> allocations{0};
};

// Echoes every packet back on its channel with its flags until `stop` is set.
void RunOwnEchoServer(EchoServerStats& stats, const std::atomic<bool>& stop);
void RunLibEchoServer(EchoServerStats& stats, const std::atomic<bool>& stop);

// Allocations (malloc, calloc, realloc, and through them operator new) made by
// the calling thread so far.
uint64_t ThreadAllocations();
