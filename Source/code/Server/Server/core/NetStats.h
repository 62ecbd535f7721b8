// NetStats and RelayStats: the counters that the game transport and the game
// relay expose, as plain records. They live here, beside ServerStats, so that
// a file reading the server's statistics compiles none of the network's
// headers.
#pragma once

#include <cstdint>

// A snapshot of Network's counters. The queue lengths are signed: a reader can
// come between a pop and the increment that belongs to its push.
struct NetStats
{
    uint64_t sentPackets = 0;
    uint64_t sentBytes = 0;
    uint64_t receivedPackets = 0;
    uint64_t receivedBytes = 0;
    uint64_t droppedNoPeer = 0;
    uint64_t sendErrors = 0;
    uint64_t oversized = 0;
    int64_t outgoingQueued = 0;
    int64_t incomingQueued = 0;
    uint32_t peakRoundTripMs = 0;
    uint32_t worstPacketLossPercent = 0;
};

// A snapshot of NetRelay's counters.
struct RelayStats
{
    uint64_t relayed = 0;
    uint64_t noTarget = 0;
    uint64_t badToken = 0;
    uint64_t badSource = 0;
    uint64_t malformed = 0;
    uint64_t sendErrors = 0;
};
