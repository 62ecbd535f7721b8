#include "core/Server.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "content/ResourceManager.h"
#include "core/Input.h"
#include "core/Utils.h"

Server* ServerInstance = nullptr;
bool QuitFlag = false;

namespace
{
int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

Server::~Server() = default;

bool Server::Start()
{
    startTimeMs = Utils::GetTimeMs();

    settings = std::make_unique<Settings>();
    if (!settings->Load((Utils::GetExecutableDir() / "settings.xml").string(), true))
    {
        spdlog::error("[Server] Failed to open settings file.");
        return false;
    }

    spdlog::set_level(static_cast<spdlog::level::level_enum>(settings->Get<int>("loglevel")));
    spdlog::flush_on(static_cast<spdlog::level::level_enum>(settings->Get<int>("loglevel")));

    spdlog::info("[Server] Version {} Linux Server", ServerVersion);
    spdlog::info("[Server] Port: {}", settings->Get<int>("port"));
    spdlog::info("[Server] Host Address: {}", settings->Get<std::string>("hostaddress"));
    spdlog::info("[Server] Max Players: {}", settings->Get<int>("maxplayers"));
    spdlog::info("[Server] Game Events: {}", settings->Get<bool>("gameevents") ? "Enabled" : "Disabled");
    spdlog::info("[Server] Episode: {}", EpisodeName(settings->Get<int>("episode")));

    CreateComponents();
    resourceManager->StartAll();
    return true;
}

void Server::CreateComponents()
{
    resourceManager = std::make_unique<ResourceManager>();
}

void Server::Tick()
{
    if (stopRequested || restartRequested)
    {
        Shutdown(restartRequested && !stopRequested);
        if (stopRequested)
        {
            QuitFlag = true;
            return;
        }
        Restart();
        return;
    }

    int64_t startNs = SteadyNs();

    if (!input)
        input = new Input();
    input->ProcessCommands();

    if (resourceManager)
        resourceManager->Tick();

    RecordTickTime(startNs, SteadyNs());
    UpdateStats();
}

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
        ServerStats fresh = CollectStats();
        std::lock_guard lock(statsMutex);
        lastStats = std::move(fresh);
    }
    if (now - lastRelayCheckMs > 29999)
    {
        lastRelayCheckMs = now;
        CheckRelayReachability();
    }
}

void Server::Shutdown(bool restarting)
{
    (void)restarting;
    DeleteResourceManager();
    spdlog::warn("[Server] Stopped server.");
}

void Server::DeleteResourceManager()
{
    // Handlers of "resourceStop", run by the destructor, still reach the
    // manager through the server, so the slot is cleared only afterwards.
    delete resourceManager.get();
    (void)resourceManager.release();
}

void Server::Restart()
{
    CreateComponents();
    resourceManager->StartAll();
    restartRequested = false;
    spdlog::warn("[Server] Restarted server.");
}

void Server::RequestStop(const std::string& reason)
{
    spdlog::warn("[Server] Stop server{}.", reason.empty() ? "" : fmt::format(" (reason: {})", reason));
    stopRequested = true;
}

void Server::RequestRestart()
{
    spdlog::warn("[Server] Restart server.");
    restartRequested = true;
}

ServerStats Server::CollectStats() const
{
    ServerStats stats;
    stats.uptimeMs = Utils::GetTimeMs() - startTimeMs;
    int64_t sum = 0;
    for (int64_t us : tickTimesUs)
        sum += us;
    stats.tickAverageMs = static_cast<double>(sum) * (1.0 / 64) / 1000;
    stats.tickPeakMs = static_cast<double>(peakTickUs) / 1000;
    if (settings)
        stats.maxplayers = settings->Get<int>("maxplayers");
    if (resourceManager)
        for (const auto& [name, resource] : resourceManager->GetResources())
        {
            const ScriptVM* vm = resource->GetVM();
            stats.resources.push_back(ResourceStats{name, resource->IsStarted(), vm ? vm->GetPeakCallTimeUs() : 0,
                                                    vm ? vm->GetPeakMemoryBytes() : 0});
        }
    return stats;
}

ServerStats Server::GetStats() const
{
    std::lock_guard lock(statsMutex);
    return lastStats;
}

void Server::PrintStats() const
{
    ServerStats stats = CollectStats();
    int64_t hours = stats.uptimeMs / 3600000;
    int64_t minutes = stats.uptimeMs / 60000 - hours * 60;
    int64_t seconds = stats.uptimeMs / 1000 - (stats.uptimeMs / 60000) * 60;
    spdlog::info("[Stats] Uptime {}h {}m {}s - {}/{} players - tick {:.2f} ms (peak {:.2f} ms)", hours, minutes,
                 seconds, stats.players, stats.maxplayers, stats.tickAverageMs, stats.tickPeakMs);
    if (stats.relayRunning)
        spdlog::info("[Stats] Relay on UDP port {}: {} of {} player(s) bound.", stats.relayPort, stats.relayBound,
                     stats.players);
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

void Server::CheckRelayReachability()
{
    // Needs the network, the client table and a running relay; none exists yet.
}
