// Server: the one process-wide object. It owns every long-lived component,
// starts them in a fixed order, drives them from the main thread every tick,
// and tears them down and builds them again on request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ServerStats.h"
#include "core/Settings.h"

class AddonManager;
class ClientManager;
class HttpServer;
class Input;
class Network;
class ResourceManager;
class SessionManager;

inline constexpr const char* ServerVersion = "2.6.1";

class Server;
extern Server* ServerInstance;
// Set once a requested stop has been carried out; the main loop then ends.
extern bool QuitFlag;

class Server
{
public:
    Server();
    ~Server();

    bool Start();
    void Tick();

    void RequestStop(const std::string& reason);
    void RequestRestart();

    ServerStats CollectStats() const;
    ServerStats GetStats() const;
    void PrintStats() const;
    void CheckRelayReachability();

    std::unique_ptr<Settings> settings;
    std::unique_ptr<HttpServer> httpServer;
    std::unique_ptr<ResourceManager> resourceManager;
    std::unique_ptr<Network> network;
    std::unique_ptr<ClientManager> clientManager;
    std::unique_ptr<SessionManager> sessionManager;
    // Kept across restarts: add-ons are loaded and built once per process.
    std::unique_ptr<AddonManager> addonManager;

private:
    // `restarting` is true only for a restart that no stop overrides.
    void Shutdown(bool restarting);
    void Restart();
    void CreateComponents();
    void DeleteResourceManager();
    void RecordTickTime(int64_t startNs, int64_t endNs);
    void UpdateStats();
    uint64_t CountRelayBound() const;

    bool stopRequested = false;
    bool restartRequested = false;
    int64_t startTimeMs = 0;
    std::array<int64_t, 64> tickTimesUs{};
    uint64_t tickIndex = 0;
    int64_t peakTickUs = 0;
    mutable std::mutex statsMutex;
    ServerStats lastStats;
    int64_t lastStatsMs = 0;
    int64_t lastRelayCheckMs = 0;
    int64_t lastRelayWarnMs = 0;
    int32_t relayMissCount = 0;

    // The console reader lives until the process ends: its thread is detached.
    Input* input = nullptr;
};
