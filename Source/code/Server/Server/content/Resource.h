// Resource: one script package, the folder "resources/<name>" beside the
// executable. Loaded, it has read its meta file; started, it owns the script
// engine in which its server and shared scripts ran, and takes part in every
// server tick. Only the ResourceManager creates, starts and destroys resources
// and writes their state. Main thread, except the background step.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "content/ResourceBackground.h"
#include "content/ResourceEvent.h"
#include "content/ResourceMeta.h"
#include "script/Database.h"
#include "script/HttpRequestQueue.h"
#include "script/ScriptVM.h"

enum class ResourceState : int32_t
{
    Idle = 0,
    Running = 1,
    Starting = 2,
    StopPending = 3,
    RestartPending = 4,
};

class Resource;

// The resource the Resource natives last found for one resource's scripts, by
// the name they asked; good while the resource table is in the generation it
// was found in. A script calling one other resource over and over finds it
// here instead of in the table.
struct ResourceLookup
{
    std::string name;
    Resource* resource = nullptr;
    uint64_t generation = 0;
};

class Resource final : public ResourceMeta, public ResourceEvent, public ScriptOwner
{
public:
    explicit Resource(const std::string& name);
    ~Resource();

    // The resource whose scripts run in the engine, or null for an engine on
    // its own: every engine with an owner was made by its resource.
    static Resource* Of(const ScriptVM& vm) { return static_cast<Resource*>(vm.GetOwner()); }

    std::string GetName() const override;
    std::filesystem::path GetPath() const override;
    ScriptVM* GetVM() const override;

    bool Load();
    void Unload();
    bool UpdateCache();
    bool Start();
    bool CreateVM();
    void Stop();
    void Tick();

    // What the worker does for the resource; the manager hands it to the
    // worker when the resource goes.
    const std::shared_ptr<ResourceBackground>& GetBackground() const { return background; }
    // Any thread.
    bool HasPendingWork() const { return background->HasPendingWork(); }

    // False also when the call would nest too deeply in other calls between
    // resources (ResourceCallDepth); the caller tells the script why.
    bool CallExport(const std::string& function, const ScriptContext::ArgumentList& args,
                    ScriptContext::ArgumentList* results);

    // Main thread. The one database of the resource's scripts, or null.
    Database* GetDatabase() const override { return background->GetDatabase(); }
    // Main thread: replaces the database (null drops it) without waiting for
    // the worker's statement in progress; a database whose results are being
    // delivered lives until the delivery returns.
    void SetDatabase(std::unique_ptr<Database> next) override { background->SetDatabase(std::move(next)); }

    ResourceState GetState() const { return state; }
    bool IsLoaded() const { return loaded; }
    bool IsStarted() const { return started; }
    uint64_t GetDownloadSize() const { return downloadSize; }
    const std::filesystem::path& GetCacheDir() const { return cacheDir; }
    HttpRequestQueue& GetRequests() override { return background->GetRequests(); }
    // Main thread: the Resource natives' last lookup for this resource's scripts.
    ResourceLookup lookup;

private:
    friend class ResourceManager;

    void RemoveStaleCacheFiles() const;
    // The database goes with the engine, unless the resource was handed over:
    // then it is the worker's.
    void DropDatabase();

    // What every tick reads comes first, together.
    ResourceState state = ResourceState::Idle;
    std::atomic<bool> loaded{false};
    std::atomic<bool> started{false};
    std::unique_ptr<ScriptVM> vm;
    std::shared_ptr<ResourceBackground> background;
    std::string name;
    std::filesystem::path path;
    std::filesystem::path cacheDir;
    uint64_t downloadSize = 0;
};
