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
    for (const std::string& name : CopyNames())
        RemoveResource(name);
    // The work the resources left runs on, one end for all of it: the stop
    // waits for one statement's time, not for one per resource.
    {
        std::lock_guard lock(mutex);
        stopDeadlineUs = CallGuard::Now() + Database::WorkerStatementBudgetUs;
        stop = true;
    }
    wakeup.notify_all();
    worker.join();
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
    std::shared_ptr<ResourceBackground> dropped;
    {
        std::lock_guard lock(mutex);
        auto found = resources.find(name);
        if (found == resources.end())
            return;
        resource = std::move(found->second);
        resources.erase(found);
        generation = NextGeneration();
        tickOrderStale = true;
        // A tick that walks the resources passes this one by from now on.
        std::replace(ticking.begin(), ticking.end(), resource.get(), static_cast<Resource*>(nullptr));
        dropped = HandOver(resource->GetName(), *resource);
    }
    wakeup.notify_one();
    // Work queued just before the removal is still carried out, by the worker,
    // and its answers have nobody left to go to; the statement or request the
    // worker is in now ends there as it would have. The resource goes at once.
    resource.reset();
}

std::shared_ptr<ResourceBackground> ResourceManager::HandOver(const std::string& name, Resource& resource)
{
    const std::shared_ptr<ResourceBackground>& work = resource.GetBackground();
    work->HandOver();
    std::shared_ptr<ResourceBackground> dropped;
    const auto sameName = [&](const LeavingWork& entry) { return NameEqual{}(entry.name, name); };
    if (static_cast<size_t>(std::count_if(leaving.begin(), leaving.end(), sameName)) >= MaxLeavingRuns)
    {
        auto oldest = std::find_if(leaving.begin(), leaving.end(), sameName);
        dropped = std::move(oldest->work);
        leaving.erase(oldest);
        dropped->Drop();
        spdlog::warn("[ResourceManager] Resource {} stopped again before the worker finished the work of its "
                     "earlier runs: the work of the oldest is dropped.",
                     name);
    }
    leaving.push_back({name, work});
    return dropped;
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

// Works outside the mutex, on shares of the resources' background work: a
// resource that goes meanwhile is destroyed without waiting for the worker,
// which ends what it is in and lets its share go.
void ResourceManager::WorkerLoop()
{
    for (;;)
    {
        std::vector<std::shared_ptr<ResourceBackground>> pass;
        {
            std::unique_lock lock(mutex);
            wakeup.wait_for(lock, WorkerPassInterval,
                            [this] { return stop || !leaving.empty() || IsAnyWorkPending(); });
            if (stop && leaving.empty())
                return;
            for (const LeavingWork& entry : leaving)
                pass.push_back(entry.work);
            for (const auto& entry : resources)
                pass.push_back(entry.second->GetBackground());
        }
        for (const std::shared_ptr<ResourceBackground>& work : pass)
        {
            // Asked before the pass: one that began before the hand-over may
            // have left queued work for the last one.
            const bool last = work->IsHandedOver();
            work->Process(WorkerPass());
            if (last)
                ForgetLeaving(work.get());
        }
    }
}

Database::JobPass ResourceManager::WorkerPass() const
{
    return {Database::WorkerStatementBudgetUs,
            [this] { return !stop || CallGuard::Now() < stopDeadlineUs.load(); },
            &stopDeadlineUs};
}

void ResourceManager::ForgetLeaving(const ResourceBackground* work)
{
    std::lock_guard lock(mutex);
    std::erase_if(leaving, [work](const LeavingWork& entry) { return entry.work.get() == work; });
}
