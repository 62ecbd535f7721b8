/*
 * Carries the server through its life: Start loads the settings and builds the components, Tick
 * drives them, and a stop or restart request sets a flag that the next Tick acts on. A restart
 * shuts the components down and builds them again from the settings already in memory, while the
 * add-ons, the console reader and the masterlist stay. Tick also times its own work and about once
 * a second publishes a statistics copy under a mutex, so that GetStats can answer without touching
 * the live components.
 */
#include "core/Server.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "content/AddonManager.h"
#include "content/FileHash.h"
#include "content/ResourceManager.h"
#include "core/Input.h"
#include "core/Utils.h"
#include "net/ClientManager.h"
#include "net/HttpServer.h"
#include "net/Masterlist.h"
#include "net/NetContentPublisher.h"
#include "net/NetPacket.h"
#include "net/Network.h"
#include "net/SessionManager.h"

// Set by the constructor and cleared at the very end of the destructor, so code outside must
// expect null before and after the server's life.
Server* ServerInstance = nullptr;
bool QuitFlag = false;

namespace
{
// Lives until the process ends: a restart does not reset the heartbeat schedule.
Masterlist* masterlist = nullptr;
// How resources and add-ons reach the endpoint and the clients of whatever
// components are running; it holds nothing of its own, so it outlives them all.
NetContentPublisher contentPublisher;

// The steady clock never goes backwards, so a change of the system time cannot produce a negative
// tick duration.
int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The settings keep the episode within 0 to 2, so the default branch stands for 0.
const char* EpisodeName(int episode)
{
    switch (episode)
    {
    case 1:
        return "TLAD";
    case 2:
        return "TBOGT";
    default:
        return "IV";
    }
}
}

Server::Server()
{
    ServerInstance = this;
}

// Clients leave their sessions as they go, so they go before the session
// table; the members would otherwise be torn down in the opposite order. The
// rest go in the members' own order, while natives run by their teardown can
// still reach the server; after that nothing may.
Server::~Server()
{
    clientManager.reset();
    sessionManager.reset();
    addonManager.reset();
    network.reset();
    resourceManager.reset();
    httpServer.reset();
    settings.reset();
    // Another Server may have taken the pointer since; it is cleared only if it still names this
    // one.
    if (ServerInstance == this)
        ServerInstance = nullptr;
}

// The order matters: the settings come first because the log level and the components read them,
// and resources start only once every component exists. False means the settings could not be
// loaded, and then no component has been built.
bool Server::Start()
{
    startTimeMs = Utils::GetTimeMs();

    settings = std::make_unique<Settings>();
    if (!settings->Load((Utils::GetExecutableDir() / "settings.xml").string(), true))
    {
        spdlog::error("[Server] Failed to open settings file.");
        return false;
    }

    // The setting is bounded to 0 to 6, which are spdlog's levels from trace to off, so the cast
    // cannot leave the enum.
    spdlog::set_level(static_cast<spdlog::level::level_enum>(settings->Get<int>("loglevel")));
    // Flushing at the same level writes out each line that passes the filter at once, so a crash
    // does not swallow the last messages.
    spdlog::flush_on(static_cast<spdlog::level::level_enum>(settings->Get<int>("loglevel")));

    spdlog::info("[Server] Version {} Linux Server", ServerVersion);
    spdlog::info("[Server] Port: {}", settings->Get<int>("port"));
    spdlog::info("[Server] Host Address: {}", settings->Get<std::string>("hostaddress"));
    spdlog::info("[Server] Max Players: {}", settings->Get<int>("maxplayers"));
    spdlog::info("[Server] Game Events: {}", settings->Get<bool>("gameevents") ? "Enabled" : "Disabled");
    spdlog::info("[Server] Episode: {}", EpisodeName(settings->Get<int>("episode")));

    CreateComponents();
    resourceManager->StartAll();
    addonManager->LoadAddons();
    FileHash::Save();
    return true;
}

// Shared by Start and Restart. On a restart Shutdown has already emptied the other slots, while
// the add-on manager is still there and is kept.
void Server::CreateComponents()
{
    network = std::make_unique<Network>();
    clientManager = std::make_unique<ClientManager>();
    sessionManager = std::make_unique<SessionManager>();
    resourceManager = std::make_unique<ResourceManager>();
    if (!addonManager)
        addonManager = std::make_unique<AddonManager>();
    // The HTTP server is given the settings object itself, which therefore has to outlive it; a
    // restart keeps that object for this reason too.
    httpServer = std::make_unique<HttpServer>(*settings);
    // Linked before StartAll and the add-on calls, so both managers have their publisher by the
    // time they load content.
    resourceManager->LinkPublisher(&contentPublisher);
    addonManager->LinkPublisher(&contentPublisher);
}

// One pass of the main loop. Requests are handled first, before any component runs, so a script or
// console command that asks for a stop does not have the components destroyed beneath its own
// call.
void Server::Tick()
{
    if (stopRequested || restartRequested)
    {
        // A stop wins over a restart asked for in the same tick: with both flags set this passes
        // false and the server is not built again.
        Shutdown(restartRequested && !stopRequested);
        if (stopRequested)
        {
            // Masterlist requests still under way are waited for before the main loop is told to
            // end.
            Masterlist::JoinRequests();
            QuitFlag = true;
            return;
        }
        Restart();
        return;
    }

    int64_t startNs = SteadyNs();

    // Created on the first tick and not in the constructor, so console commands are not run before
    // ticking begins. Restarts reuse the same reader.
    if (!input)
        input = new Input();
    input->ProcessCommands();

    if (!masterlist)
        masterlist = new Masterlist();
    masterlist->Update();

    // The components are null when Start failed or was not called, hence the checks.
    if (network)
        network->Process();
    if (sessionManager)
        sessionManager->Tick();
    if (resourceManager)
        resourceManager->Tick();

    // The measured span covers the console, the masterlist and the components, but not the
    // statistics work below. Ticks that stop or restart the server are not recorded.
    RecordTickTime(startNs, SteadyNs());
    UpdateStats();
}

// Keeps the last 64 durations in a ring: after slot 63 the index returns to 0 and the oldest value
// is overwritten. The peak is kept apart, so it outlasts the ring and restarts.
void Server::RecordTickTime(int64_t startNs, int64_t endNs)
{
    int64_t durationUs = endNs / 1000 - startNs / 1000;
    tickTimesUs[tickIndex] = durationUs;
    tickIndex = (tickIndex + 1) % tickTimesUs.size();
    if (durationUs > peakTickUs)
        peakTickUs = durationUs;
}

void Server::UpdateStats()
{
    int64_t now = Utils::GetTimeMs();
    if (now - lastStatsMs > 999)
    {
        lastStatsMs = now;
        // Collected before the lock is taken, so a thread in GetStats waits at most for the move
        // and not for the whole gathering.
        ServerStats fresh = CollectStats();
        std::lock_guard lock(statsMutex);
        lastStats = std::move(fresh);
    }
    // The relay check runs on its own timer, at most once every 30 seconds.
    if (now - lastRelayCheckMs > 29999)
    {
        lastRelayCheckMs = now;
        CheckRelayReachability();
    }
}

// Resources go first, while their stop handlers can still use clients, sessions and the network.
// Clients go before the sessions they leave, and the network goes last.
void Server::Shutdown(bool restarting)
{
    // No request thread may read the components while they go away.
    if (httpServer)
        httpServer->Stop();
    DeleteResourceManager();
    httpServer.reset();
    clientManager.reset();
    sessionManager.reset();
    if (network)
    {
        // Has to be set before the reset, since the network's teardown is the last moment at which
        // the flag can matter.
        network->SetRestarting(restarting);
        network.reset();
    }
    spdlog::warn("[Server] Stopped server.");
}

// A plain reset would empty the slot before running the destructor. Here release only clears the
// pointer afterwards and frees nothing a second time; with a null manager both steps do nothing.
void Server::DeleteResourceManager()
{
    // Handlers of "resourceStop", run by the destructor, still reach the
    // manager through the server, so the slot is cleared only afterwards.
    delete resourceManager.get();
    (void)resourceManager.release();
}

// Runs after Shutdown. The settings are not read from disk again, so changes made at run time
// survive, and the add-ons are mounted anew, not loaded.
void Server::Restart()
{
    // A server that never started has no settings and nothing to build again.
    if (settings)
    {
        CreateComponents();
        resourceManager->StartAll();
        addonManager->MountAll();
    }
    restartRequested = false;
    spdlog::warn("[Server] Restarted server.");
}

// Sets the flag for the next tick. With a reason the clients are sent it now, while the network
// still exists; an empty reason sends no packet.
void Server::RequestStop(const std::string& reason)
{
    if (!reason.empty())
        BroadcastPacket(Kick{reason});
    spdlog::warn("[Server] Stop server{}.", reason.empty() ? "" : fmt::format(" (reason: {})", reason));
    stopRequested = true;
}

void Server::RequestRestart()
{
    spdlog::warn("[Server] Restart server.");
    restartRequested = true;
}

// Reads the live components without a lock, so it belongs on the thread that creates and destroys
// them. A missing component leaves its fields at zero.
ServerStats Server::CollectStats() const
{
    ServerStats stats;
    stats.uptimeMs = Utils::GetTimeMs() - startTimeMs;
    int64_t sum = 0;
    for (int64_t us : tickTimesUs)
        sum += us;
    // The mean over the 64 slots, turned from microseconds into milliseconds: 64 ticks of 500 us
    // sum to 32000 and give 0.5.
    stats.tickAverageMs = static_cast<double>(sum) * (1.0 / 64) / 1000;
    stats.tickPeakMs = static_cast<double>(peakTickUs) / 1000;
    if (settings)
        stats.maxplayers = settings->Get<int>("maxplayers");
    if (network)
    {
        stats.relayRunning = network->relay.running;
        stats.relayPort = network->relay.port;
        stats.relay = network->relay.GetStats();
        stats.relayBound = CountRelayBound();
        stats.net = network->GetStats();
    }
    if (clientManager)
        stats.players = clientManager->Count();
    if (resourceManager)
        for (const auto& [name, resource] : resourceManager->GetResources())
        {
            // A resource may have no script VM; its peaks are then reported as zero.
            const ScriptVM* vm = resource->GetVM();
            stats.resources.push_back(ResourceStats{name, resource->IsStarted(), vm ? vm->GetPeakCallTimeUs() : 0,
                                                    vm ? vm->GetPeakMemoryBytes() : 0});
        }
    return stats;
}

// Returns the copy published by UpdateStats, usually up to a second old.
ServerStats Server::GetStats() const
{
    std::lock_guard lock(statsMutex);
    return lastStats;
}

void Server::PrintStats() const
{
    ServerStats stats = CollectStats();
    // Each unit subtracts what the larger ones hold: 3723000 ms is 1 h, then 62 - 60 = 2 min, then
    // 3723 - 3720 = 3 s.
    int64_t hours = stats.uptimeMs / 3600000;
    int64_t minutes = stats.uptimeMs / 60000 - hours * 60;
    int64_t seconds = stats.uptimeMs / 1000 - (stats.uptimeMs / 60000) * 60;
    spdlog::info("[Stats] Uptime {}h {}m {}s - {}/{} players - tick {:.2f} ms (peak {:.2f} ms)", hours, minutes,
                 seconds, stats.players, stats.maxplayers, stats.tickAverageMs, stats.tickPeakMs);
    const NetStats& net = stats.net;
    spdlog::info("[Stats] ENet: {} packets sent ({:.2f} MiB), {} received ({:.2f} MiB), queued {} out / {} in.",
                 net.sentPackets, static_cast<double>(net.sentBytes) / 1024 / 1024, net.receivedPackets,
                 static_cast<double>(net.receivedBytes) / 1024 / 1024, net.outgoingQueued, net.incomingQueued);
    spdlog::info("[Stats] ENet: worst ping {} ms, worst packet loss {} % - {} dropped (peer gone), {} send errors, {} "
                 "oversized.",
                 net.peakRoundTripMs, net.worstPacketLossPercent, net.droppedNoPeer, net.sendErrors, net.oversized);
    if (stats.relayRunning)
    {
        const RelayStats& relay = stats.relay;
        spdlog::info("[Stats] Relay on UDP port {}: {} of {} player(s) bound.", stats.relayPort, stats.relayBound,
                     stats.players);
        spdlog::info("[Stats] Relay packets: {} relayed, {} no target, {} bad token, {} bad source, {} malformed, {} "
                     "send errors.",
                     relay.relayed, relay.noTarget, relay.badToken, relay.badSource, relay.malformed,
                     relay.sendErrors);
    }
    else
        spdlog::warn("[Stats] Relay is not running - no game traffic can be forwarded.");

    if (stats.resources.empty())
    {
        spdlog::info("[Stats] No resources.");
        return;
    }
    spdlog::info("[Stats] Resources:");
    for (const ResourceStats& row : stats.resources)
        spdlog::info("[Stats]   {:<24} {:<8} peak call {:>8.2f} ms   memory {:>8.2f} MiB", row.name,
                     row.started ? "running" : "stopped", static_cast<double>(row.peakCallTimeUs) / 1000.0,
                     static_cast<double>(row.peakMemoryBytes) / 1024 / 1024);
}

uint64_t Server::CountRelayBound() const
{
    if (!network || !clientManager)
        return 0;
    uint64_t bound = 0;
    for (const auto& [id, client] : clientManager->GetClients())
    {
        if (network->relay.IsBound(id))
            ++bound;
    }
    return bound;
}

// Warns when players are connected but none is bound to the relay. One bound player is enough to
// show that the port can be reached, and it resets the count of misses.
void Server::CheckRelayReachability()
{
    if (!network || !clientManager || !network->relay.running)
        return;
    uint64_t players = clientManager->Count();
    uint64_t bound = players == 0 ? 0 : CountRelayBound();
    if (players > 0)
        spdlog::debug("[Server] Relay check: {} of {} player(s) bound.", bound, players);
    if (players == 0 || bound > 0)
    {
        relayMissCount = 0;
        return;
    }
    // The first miss is let pass, since players who have just joined may not be bound yet; the
    // second in a row can warn.
    if (relayMissCount++ == 0)
        return;
    int64_t now = Utils::GetTimeMs();
    // At most one warning in five minutes. Zero means that none has been given so far, so the
    // first is not held back.
    if (lastRelayWarnMs != 0 && now - lastRelayWarnMs < 300000)
        return;
    lastRelayWarnMs = now;
    uint16_t relayPort = network->relay.port;
    spdlog::warn("[Server] {} player(s) connected, but not one of them reached the relay on UDP port {}.", players,
                 relayPort);
    spdlog::warn("[Server] They will connect fine and then not see each other. Check that UDP port {} is open and "
                 "forwarded to this machine.",
                 relayPort);
}
