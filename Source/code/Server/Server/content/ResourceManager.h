// ResourceManager: owns every resource of the running server under its name
// (case-insensitive), starts, stops and restarts them, runs their per-tick work
// and owns the resource worker thread, which performs the jobs resources queue
// for it (ResourceBackground) off the main thread, and finishes those of the
// resources that went.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "content/ContentPublisher.h"
#include "content/Resource.h"
#include "content/ResourceEventManager.h"

struct ResourceFileRow
{
    std::string path;
    std::string hash;
    uint64_t size = 0;
    ResourceFileType type = ResourceFileType::File;
};

// The copy of one resource that other threads receive.
struct ResourceRow
{
    std::string name;
    bool started = false;
    uint64_t downloadSize = 0;
    std::vector<ResourceFileRow> files;  // every file but the server scripts
};

class ResourceManager final : public ResourceEventManager
{
public:
    // Only A to Z fold; every other byte compares as it is.
    // Both take views, so that a name is looked up without a copy.
    struct NameHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view name) const;
    };
    struct NameEqual
    {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    ResourceManager();
    ~ResourceManager();
    // The manager of the running server, or null between a stop and a start.
    static ResourceManager* OfRunningServer();
    // Main thread: where resources mount their files and announce themselves
    // from now on (null: nowhere); and that of the running server, or null.
    void LinkPublisher(ContentPublisher* next) { publisher = next; }
    static ContentPublisher* PublisherOfRunningServer();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    void StartAll();
    bool StartResource(std::string name);
    bool StopResource(std::string name);
    bool RestartResource(std::string name);
    bool FinishStop(const std::string& name);
    bool FinishRestart(const std::string& name);
    void RemoveResource(const std::string& name);
    Resource* FindResource(const std::string& name) const;
    // The same, answered from and kept in `cache` while the table is unchanged.
    Resource* FindResource(const std::string& name, ResourceLookup& cache) const;
    static bool ValidateName(std::string& name);

    // A resource restarted faster than the worker finishes its earlier runs'
    // work leaves at most this many of them waiting; a further stop drops the
    // oldest run's waiting work.
    static constexpr size_t MaxLeavingRuns = 4;

    // Any thread.
    ResourceList GetResources() const override;
    std::vector<ResourceRow> GetResourceRows() const;
    void Notify();

    void Tick();

private:
    using ResourceTable = std::unordered_map<std::string, std::unique_ptr<Resource>, NameHash, NameEqual>;

    // Loads and starts a new resource; the log lines differ between a start
    // and a restart.
    struct StartTexts;
    bool LoadAndStart(const std::string& name, const StartTexts& texts);
    // Triggers "resourceStop"; true when no handler cancelled. `pending`, the
    // state asked for, comes back as the one the latest request joining the
    // announcement asked for.
    bool AnnounceStop(const std::string& name, ResourceState& pending);
    bool RequestEnd(const std::string& name, ResourceState pending, const char* canceledText);
    std::vector<std::string> CopyNames() const;
    void TickResource(Resource& resource, size_t index);
    // Under the mutex: gives the background of a resource that goes to the
    // worker's last pass; returns one it dropped to keep the bound, for the
    // caller to let go of outside the mutex.
    std::shared_ptr<ResourceBackground> HandOver(const std::string& name, Resource& resource);
    void WorkerLoop();
    Database::JobPass WorkerPass() const;
    void ForgetLeaving(const ResourceBackground* work);
    bool IsAnyWorkPending() const;

    ResourceTable resources;
    ContentPublisher* publisher = nullptr;
    // The resources whose "resourceStop" is being announced, with the state
    // the latest request for each asked for. Main thread.
    std::unordered_map<std::string, ResourceState, NameHash, NameEqual> announcing;
    // Numbers the states of the table, so that lookups kept elsewhere know
    // when they are stale: every change takes the next number of the process,
    // so no two managers ever share one. Main thread.
    static uint64_t NextGeneration();
    uint64_t generation = NextGeneration();
    // The resources the running tick walks, a removed one set to null; kept
    // between ticks so that a tick allocates nothing.
    std::vector<Resource*> ticking;
    // The table's resources in its own order, made again after it changed,
    // so that a tick does not walk the table's nodes.
    std::vector<Resource*> tickOrder;
    bool tickOrderStale = true;
    mutable std::mutex mutex;
    std::condition_variable wakeup;
    std::atomic<bool> stop{false};
    // From the stop of the manager on, the budget clock's time by which the
    // worker's last statements must have ended: one end for all of them.
    std::atomic<int64_t> stopDeadlineUs{INT64_MAX};
    std::thread worker;
    // The work of resources that went, oldest first, waiting for its last
    // pass on the worker. Under the mutex.
    struct LeavingWork
    {
        std::string name;
        std::shared_ptr<ResourceBackground> work;
    };
    std::vector<LeavingWork> leaving;
};
