#include "content/ResourceManager.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/Server.h"
#include "core/Utils.h"
#include "script/CallGuard.h"

namespace fs = std::filesystem;

namespace
{
constexpr auto WorkerPassInterval = std::chrono::milliseconds(250);

char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

ScriptContext::ArgumentList NameArgument(const std::string& name)
{
    ScriptContext::ArgumentList args;
    args.AddString(name);
    return args;
}
}

// What a fresh start and the second half of a restart log.
struct ResourceManager::StartTexts
{
    const char* loadFailed;
    const char* startFailed;
    const char* started;
};

// FNV-1a over the folded bytes: no folded copy is made for a lookup.
size_t ResourceManager::NameHash::operator()(std::string_view name) const
{
    uint64_t hash = 14695981039346656037ull;
    for (char c : name)
    {
        hash ^= static_cast<unsigned char>(FoldCase(c));
        hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
}

bool ResourceManager::NameEqual::operator()(std::string_view a, std::string_view b) const
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

uint64_t ResourceManager::NextGeneration()
{
    static uint64_t last = 0;
    return ++last;
}

ResourceManager::ResourceManager()
{
    worker = std::thread(&ResourceManager::WorkerLoop, this);
}

ResourceManager* ResourceManager::OfRunningServer()
{
    return ServerInstance ? ServerInstance->resourceManager.get() : nullptr;
}

ContentPublisher* ResourceManager::PublisherOfRunningServer()
{
    const ResourceManager* manager = OfRunningServer();
    return manager ? manager->publisher : nullptr;
}

ResourceManager::~ResourceManager()
{
    for (const std::string& name : CopyNames())
    {
        Resource* resource = FindResource(name);
        ResourceState ignored = ResourceState::StopPending;
        if (resource && (resource->IsStarted() || resource->state == ResourceState::Starting))
            AnnounceStop(name, ignored);
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    wakeup.notify_all();
    worker.join();
    for (const std::string& name : CopyNames())
        RemoveResource(name);
}

bool ResourceManager::ValidateName(std::string& name)
{
    std::string normalized = Utils::NormalizePath(name);
    if (!Utils::IsValidPath(normalized, true))
    {
        spdlog::error("[ResourceManager] Invalid resource name '{}'.", name);
        return false;
    }
    name = std::move(normalized);
    return true;
}

Resource* ResourceManager::FindResource(const std::string& name) const
{
    // Only a name with a separator needs normalising before the lookup.
    bool plain = std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; });
    auto found = plain ? resources.find(std::string_view(name)) : resources.find(Utils::NormalizePath(name));
    return found == resources.end() ? nullptr : found->second.get();
}

Resource* ResourceManager::FindResource(const std::string& name, ResourceLookup& cache) const
{
    // An export call asks for its resource several times in a row, by the
    // same text.
    if (cache.generation == generation && cache.resource && name == cache.name)
        return cache.resource;
    Resource* found = FindResource(name);
    if (found)
    {
        cache.name = name;
        cache.resource = found;
        cache.generation = generation;
    }
    return found;
}

void ResourceManager::StartAll()
{
    const auto names = ServerInstance->settings->Get<std::list<std::string>>("resource");
    spdlog::info("[ResourceManager] Start {} resource{}.", names.size(), names.size() == 1 ? "" : "s");
    for (const std::string& name : names)
        if (!name.empty())
            StartResource(name);
}

bool ResourceManager::StartResource(std::string name)
{
    if (!ValidateName(name))
        return false;
    spdlog::info("[ResourceManager] Start resource {}.", name);
    if (resources.contains(name))
    {
        spdlog::error("[ResourceManager] Failed to start resource {} (already running).", name);
        return false;
    }
    std::error_code error;
    if (!fs::is_directory(Utils::GetExecutableDir() / fmt::format("resources/{}", name), error))
    {
        spdlog::error("[ResourceManager] Failed to start resource {} (directory doesn't exist).", name);
        return false;
    }
    static const StartTexts texts{"[ResourceManager] Failed to start resource {} (load fail).",
                                  "[ResourceManager] Failed to start resource {} (start fail).",
                                  "[ResourceManager] Started resource {}."};
    return LoadAndStart(name, texts);
}

bool ResourceManager::LoadAndStart(const std::string& name, const StartTexts& texts)
{
    auto resource = std::make_unique<Resource>(name);
    resource->state = ResourceState::Starting;
    resource->JoinIndex(&subscribers);
    if (!resource->Load())
    {
        spdlog::error(fmt::runtime(texts.loadFailed), name);
        return false;
    }
    Resource* started = resource.get();
    {
        std::lock_guard lock(mutex);
        resources.emplace(name, std::move(resource));
        generation = NextGeneration();
        tickOrderStale = true;
    }
    // The resource is in the table while its scripts run, so they can already
    // find it. A stop or restart asked for meanwhile stays pending: its engine
    // is still running the code that asked, and the next tick carries it out.
    if (!started->Start())
    {
        spdlog::error(fmt::runtime(texts.startFailed), name);
        RemoveResource(name);
        return false;
    }
    if (started->state == ResourceState::Starting)
        started->state = ResourceState::Running;
    spdlog::info(fmt::runtime(texts.started), name);
    return true;
}

bool ResourceManager::AnnounceStop(const std::string& name, ResourceState& pending)
{
    announcing.emplace(name, pending);
    const bool passed = TriggerEvent("resourceStop", NameArgument(name), ServerEventSource, false);
    pending = announcing.extract(name).mapped();
    return passed;
}

bool ResourceManager::StopResource(std::string name)
{
    if (!ValidateName(name))
        return false;
    spdlog::info("[ResourceManager] Stop resource {}.", name);
    if (!FindResource(name))
    {
        spdlog::error("[ResourceManager] Failed to stop resource {} (not running).", name);
        return false;
    }
    return RequestEnd(name, ResourceState::StopPending, "[ResourceManager] Stopping of resource {} was canceled.");
}

bool ResourceManager::RestartResource(std::string name)
{
    if (!ValidateName(name))
        return false;
    spdlog::info("[ResourceManager] Restart resource {}.", name);
    if (!FindResource(name))
        return StartResource(name);
    return RequestEnd(name, ResourceState::RestartPending, "[ResourceManager] Restart of resource {} was canceled.");
}

// Every resource of the table is started or starting, so its code may be on
// the stack now, the request's own caller among it: a request only marks the
// resource, and the next tick ends it. One made while "resourceStop" is being
// announced for the resource, by a handler of that announcement, joins it
// instead of running the handlers again, each of which could ask again.
bool ResourceManager::RequestEnd(const std::string& name, ResourceState pending, const char* canceledText)
{
    if (auto joined = announcing.find(name); joined != announcing.end())
    {
        joined->second = pending;
        return true;
    }
    if (!AnnounceStop(name, pending))
    {
        spdlog::info(fmt::runtime(canceledText), name);
        return false;
    }
    if (Resource* still = FindResource(name))
        still->state = pending;
    return true;
}

bool ResourceManager::FinishStop(const std::string& name)
{
    RemoveResource(name);
    spdlog::info("[ResourceManager] Stopped resource {}.", name);
    return true;
}

bool ResourceManager::FinishRestart(const std::string& name)
{
    RemoveResource(name);
    static const StartTexts texts{"[ResourceManager] Failed to restart resource {} (load fail).",
                                  "[ResourceManager] Failed to restart resource {} (start fail).",
                                  "[ResourceManager] Restarted resource {}."};
    return LoadAndStart(name, texts);
}

void ResourceManager::RemoveResource(const std::string& name)
{
    std::unique_ptr<Resource> resource;
    {
        std::unique_lock lock(mutex);
        auto found = resources.find(name);
        if (found == resources.end())
            return;
        resource = std::move(found->second);
        resources.erase(found);
        generation = NextGeneration();
        tickOrderStale = true;
        Resource* leaving = resource.get();
        // A tick that walks the resources passes this one by from now on.
        std::replace(ticking.begin(), ticking.end(), leaving, static_cast<Resource*>(nullptr));
        if (Database* database = leaving->GetDatabase())
            database->AbandonReads();
        workerIdle.wait(lock, [&] {
            return std::find(workerBusy.begin(), workerBusy.end(), leaving) == workerBusy.end();
        });
    }
    // Work queued just before the removal is still carried out; its answers
    // have nobody left to go to. Its statements run on the main thread now,
    // each within one script call's budget.
    if (resource->HasPendingWork())
        resource->ProcessBackground({CallGuard::TimeBudgetUs, {}});
    resource.reset();
}

std::vector<std::string> ResourceManager::CopyNames() const
{
    std::vector<std::string> names;
    names.reserve(resources.size());
    for (const auto& entry : resources)
        names.push_back(entry.first);
    return names;
}

void ResourceManager::Tick()
{
    // Handlers may start and remove resources while the walk runs: it covers
    // those of the table when it began, less those removed meanwhile.
    if (tickOrderStale)
    {
        tickOrder.clear();
        for (const auto& entry : resources)
            tickOrder.push_back(entry.second.get());
        tickOrderStale = false;
    }
    ticking.assign(tickOrder.begin(), tickOrder.end());
    for (size_t index = 0; index < ticking.size(); ++index)
    {
        Resource* resource = ticking[index];
        if (resource)
            TickResource(*resource, index);
    }
    ticking.clear();
}

void ResourceManager::TickResource(Resource& resource, size_t index)
{
    if (resource.state == ResourceState::RestartPending)
    {
        FinishRestart(resource.GetName());
        return;
    }
    if (resource.state == ResourceState::StopPending)
    {
        FinishStop(resource.GetName());
        return;
    }
    resource.Tick();
    // The tick's handlers may have removed it.
    if (!ticking[index] || !resource.GetVM() || !resource.GetVM()->IsLimitExceeded())
        return;
    spdlog::error("[ResourceManager] Resource {} exceeded its script execution limits. Stopping it.",
                  resource.GetName());
    resource.state = ResourceState::StopPending;
}

ResourceList ResourceManager::GetResources() const
{
    std::lock_guard lock(mutex);
    ResourceList list;
    list.reserve(resources.size());
    for (const auto& [name, resource] : resources)
        list.emplace_back(name, resource.get());
    return list;
}

std::vector<ResourceRow> ResourceManager::GetResourceRows() const
{
    std::lock_guard lock(mutex);
    std::vector<ResourceRow> rows;
    rows.reserve(resources.size());
    for (const auto& [name, resource] : resources)
    {
        ResourceRow& row = rows.emplace_back(ResourceRow{name, resource->IsStarted(), resource->GetDownloadSize(), {}});
        for (const auto& file : resource->fileList)
            if (file->type != ResourceFileType::ServerScript)
                row.files.push_back({file->path, file->hash, file->size, file->type});
    }
    return rows;
}

void ResourceManager::Notify()
{
    wakeup.notify_one();
}

bool ResourceManager::IsAnyWorkPending() const
{
    return std::any_of(resources.begin(), resources.end(),
                       [](const auto& entry) { return entry.second->HasPendingWork(); });
}

void ResourceManager::WorkerLoop()
{
    while (!stop)
    {
        std::vector<Resource*> pass;
        {
            std::unique_lock lock(mutex);
            wakeup.wait_for(lock, WorkerPassInterval, [this] { return stop || IsAnyWorkPending(); });
            if (stop)
                return;
            for (const auto& entry : resources)
                pass.push_back(entry.second.get());
        }
        // One resource marked at a time, and outside the mutex while its jobs
        // run: removing a resource waits only while the worker is inside that
        // one, not for a whole pass of requests to slow servers.
        for (Resource* resource : pass)
        {
            {
                std::lock_guard lock(mutex);
                if (stop)
                    return;
                if (!IsInTable(resource))
                    continue;
                workerBusy.push_back(resource);
            }
            // No new statement starts once the resource is being removed or
            // the manager stops: they wait only for the one in progress.
            resource->ProcessBackground({Database::WorkerStatementBudgetUs, [this, resource] {
                                             std::lock_guard lock(mutex);
                                             return !stop && IsInTable(resource);
                                         }});
            {
                std::lock_guard lock(mutex);
                workerBusy.clear();
            }
            workerIdle.notify_all();
        }
    }
}

bool ResourceManager::IsInTable(const Resource* resource) const
{
    return std::any_of(resources.begin(), resources.end(),
                       [resource](const auto& entry) { return entry.second.get() == resource; });
}
