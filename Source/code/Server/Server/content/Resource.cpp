/*
 * Takes a resource from its folder on disk to running scripts and back. Load reads the meta file,
 * brings the cache folder in line with the file list and mounts that folder for download; Start
 * then creates the engine and runs the server and shared scripts in list order. While started,
 * Tick drives the engine and hands it database results, HTTP responses and queued events, and
 * CallExport lets other resources call in. Stop must come before Unload, which does nothing on a
 * started resource.
 */
#include "content/Resource.h"

#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/ResourceCallDepth.h"
#include "content/ResourceManager.h"
#include "core/Utils.h"
#include "script/ScriptFactory.h"

namespace fs = std::filesystem;

namespace
{
// A resource in a sub-folder keeps its slash: "maps/desert" is mounted at
// "/resources/maps/desert". Load and Unload both build the prefix here, so they name the same
// mount.
std::string MountPrefix(const std::string& name)
{
    return "/resources/" + name;
}

bool IsRunnable(ResourceFileType type)
{
    return type == ResourceFileType::ServerScript || type == ResourceFileType::SharedScript;
}
}

Resource::Resource(const std::string& resourceName)
    : ResourceMeta(this),
      background(std::make_shared<ResourceBackground>([] {
          // Asks for the manager on each wake and captures nothing of the resource, because the
          // worker shares the background and may still hold it after the resource is gone.
          if (ResourceManager* manager = ResourceManager::OfRunningServer())
              manager->Notify();
      })),
      name(resourceName),
      path(Utils::GetExecutableDir() / fmt::format("resources/{}", resourceName)),
      cacheDir(Utils::GetExecutableDir() / fmt::format("cache/resources/{}", resourceName))
{
    // A folder that cannot be made shows when the first file is cached.
    std::error_code error;
    fs::create_directories(cacheDir, error);
}

Resource::~Resource()
{
    if (started)
        Stop();
    if (loaded)
        Unload();
    // Stop has done both steps for a started resource, and repeating them is harmless; they matter
    // for an engine that CreateVM made without a completed start.
    vm.reset();
    DropDatabase();
}

std::string Resource::GetName() const
{
    return name;
}

fs::path Resource::GetPath() const
{
    return path;
}

ScriptVM* Resource::GetVM() const
{
    return vm.get();
}

bool Resource::Load()
{
    if (loaded)
        return true;
    if (!ResourceMeta::Load() || !UpdateCache())
        return false;
    // Reset first, since Unload leaves the old sum in place and a second Load would add to it.
    downloadSize = 0;
    for (const auto& file : fileList)
        downloadSize += file->size;
    // Without an endpoint the resource still counts as loaded: its server side can run, so the
    // failure is only logged.
    ContentPublisher* publisher = ResourceManager::PublisherOfRunningServer();
    if (!publisher || publisher->MountFolder(MountPrefix(name), cacheDir) == FolderMount::NoEndpoint)
        spdlog::error("[Resource] No HTTP server to mount resource {} on.", name);
    loaded = true;
    return true;
}

void Resource::Unload()
{
    if (!loaded || started)
        return;
    if (ContentPublisher* publisher = ResourceManager::PublisherOfRunningServer())
        publisher->UnmountFolder(MountPrefix(name));
    fileList.clear();
    exportList.clear();
    loaded = false;
}

bool Resource::UpdateCache()
{
    RemoveStaleCacheFiles();
    for (const auto& file : fileList)
    {
        // The cache folder is what clients download from, so a server script is never copied
        // there.
        if (file->type == ResourceFileType::ServerScript)
            continue;
        if (!file->UpdateCache())
        {
            spdlog::error("[Resource] Failed updating cache of resource {}.", name);
            return false;
        }
    }
    return true;
}

void Resource::RemoveStaleCacheFiles() const
{
    // A file dropped from the list, or made a server script, must not stay
    // downloadable; leftovers of an interrupted write go the same way.
    std::unordered_set<std::string> kept;
    // Normalized to the form the directory walk yields: "./gui/../img/a.png" is kept as
    // "img/a.png". Without this a listed file would look stale and be removed.
    for (const auto& file : fileList)
        if (file->type != ResourceFileType::ServerScript)
            kept.insert(fs::path(file->path).lexically_normal().generic_string());

    std::error_code error;
    // Collected during the walk and removed after it, because deleting entries under a running
    // directory iterator leaves open what it visits next.
    std::vector<fs::path> stale;
    std::vector<fs::path> folders;
    for (fs::recursive_directory_iterator it(cacheDir, error), end; !error && it != end; it.increment(error))
    {
        const fs::path relative = it->path().lexically_relative(cacheDir);
        std::error_code statusError;
        // Looks at the entry itself, not at a link's target, so a link to a folder is judged by
        // its name like a file and nothing behind it is touched.
        if (it->symlink_status(statusError).type() == fs::file_type::directory)
        {
            // Resource names may have folders: "maps/desert" caches inside
            // the cache folder of "maps", and its files are not ours to judge.
            if (fs::exists(path / relative / "meta.xml", statusError))
                it.disable_recursion_pending();
            else
                folders.push_back(it->path());
        }
        else if (!kept.contains(relative.generic_string()))
            stale.push_back(it->path());
    }
    for (const fs::path& file : stale)
        fs::remove(file, error);
    // Deepest first, so that a folder emptied by the removal of its last
    // sub-folder goes too; a folder still holding files stays.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        fs::remove(*folder, error);
}

bool Resource::CreateVM()
{
    // An existing engine is never replaced; the caller has to drop it first.
    if (vm)
        return false;
    vm = CreateScriptVM(scriptType, this);
    if (!vm)
    {
        spdlog::error("[Resource] Failed to create VM => Invalid resource script type.");
        return false;
    }
    vm->SetResourceName(name);
    vm->RegisterNatives();
    vm->Initialize();
    return true;
}

bool Resource::Start()
{
    if (started)
        return true;
    if (!loaded)
        return false;
    if (!CreateVM())
    {
        spdlog::error("[Resource] Failed to create VM for resource {}.", name);
        return false;
    }
    for (const auto& file : fileList)
    {
        if (!IsRunnable(file->type))
            continue;
        std::string source;
        if (!file->Read(source))
        {
            spdlog::error("[Resource] Unable to open {} of resource {}.", file->path, name);
            return false;
        }
        if (!vm->LoadScript(file->path, source))
        {
            // Scripts that ran before the failing one may have subscribed handlers. These hold
            // functions of the engine, so they go before it does.
            Clear();
            vm.reset();
            DropDatabase();
            return false;
        }
    }
    if (ContentPublisher* publisher = ResourceManager::PublisherOfRunningServer())
        publisher->AnnounceStart(*this);

    // Raised only after all scripts have loaded, so handlers they subscribed while loading are in
    // place to receive it.
    ScriptContext::ArgumentList args;
    args.AddString(name);
    if (ResourceManager* manager = ResourceManager::OfRunningServer())
        manager->QueueEvent("resourceStart", args, ServerEventSource, false);
    started = true;
    spdlog::info("[Resource] Started resource {}.", name);
    return true;
}

void Resource::Stop()
{
    if (!started)
        return;
    // Cleared before the teardown, so that Tick and CallExport turn away any call arriving while
    // the engine is going.
    started = false;
    Clear();
    vm.reset();
    DropDatabase();
    if (ContentPublisher* publisher = ResourceManager::PublisherOfRunningServer())
        publisher->AnnounceStop(name);
    spdlog::info("[Resource] Stopped resource {}.", name);
}

void Resource::Tick()
{
    if (!started)
        return;
    vm->Tick();
    if (background->GetDatabase())
    {
        // A callback may close or replace the database it is answered from.
        const std::shared_ptr<Database> delivering = background->ShareDatabase();
        delivering->DeliverResults();
    }
    background->GetRequests().DeliverResponses();
    // Runs last and empties the queue, so events that the callbacks above put into it are handled
    // within this same tick.
    ProcessQueue();
}

void Resource::DropDatabase()
{
    if (!background->IsHandedOver())
        background->SetDatabase(nullptr);
}

bool Resource::CallExport(const std::string& function, const ScriptContext::ArgumentList& args,
                          ScriptContext::ArgumentList* results)
{
    if (!started)
        return false;
    // Holds its level until this function returns, on every path. With a limit of 32, the 32nd
    // nested call still runs and the 33rd is refused.
    ResourceCallDepth depth;
    if (!depth.IsEntered())
        return false;
    // Several entries may share a name: when a call fails, the next match is tried, and false
    // means that none succeeded.
    for (const auto& entry : exportList)
    {
        if (entry->type == ClientExport || entry->name != function)
            continue;
        if (vm->CallFunctionByName(function, args, results))
            return true;
    }
    return false;
}
