// ServerStats: one statistics snapshot of the running server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/NetStats.h"

struct ResourceStats
{
    std::string name;
    bool started = false;
    // Both peaks are zero when the resource has no script VM.
    int64_t peakCallTimeUs = 0;
    int64_t peakMemoryBytes = 0;
};

struct ServerStats
{
    int64_t uptimeMs = 0;
    // Covers the last 64 ticks, while the peak below covers the server object's whole life.
    double tickAverageMs = 0;
    double tickPeakMs = 0;
    uint64_t players = 0;
    int32_t maxplayers = 0;
    bool relayRunning = false;
    uint16_t relayPort = 0;
    // How many connected clients the relay has bound.
    uint64_t relayBound = 0;
    RelayStats relay;
    NetStats net;
    std::vector<ResourceStats> resources;
};
