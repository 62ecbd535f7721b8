// The Resource natives: scripts ask after resources, call their exports, and
// start, stop and restart them.
#include <fmt/format.h>

#include "content/Resource.h"
#include "content/ResourceCallDepth.h"
#include "content/ResourceManager.h"
#include "core/Recycled.h"
#include "core/Server.h"
#include "script/NativeAdapter.h"

namespace
{
// Looks a resource up on behalf of the calling script. If the VM belongs to a resource, that
// resource's lookup object goes along with the name; otherwise the name alone is used. Without a
// running manager the result is null, just as callers must expect for an unknown name.
Resource* Find(ScriptVM& vm, const std::string& name)
{
    ResourceManager* manager = ResourceManager::OfRunningServer();
    if (!manager)
        return nullptr;
    Resource* self = Resource::Of(vm);
    return self ? manager->FindResource(name, self->lookup) : manager->FindResource(name);
}

// Scripts see only the resource's own flags, never the manager's state: a
// resource whose stop is pending still counts as started.
const char* StateText(const Resource* resource)
{
    if (!resource)
        return "unknown";
    // Started is asked before loaded, so a resource that is both reads as "started".
    if (resource->IsStarted())
        return "started";
    return resource->IsLoaded() ? "loaded" : "stopped";
}

int32_t GetState(ScriptVM& vm)
{
    std::string name;
    if (!vm.GetString(1, name))
        return -1;
    // A name that finds nothing is no error here: the null becomes the text "unknown".
    vm.PushString(StateText(Find(vm, name)));
    return 1;
}

int32_t GetCurrentName(ScriptVM& vm)
{
    Resource* resource = Resource::Of(vm);
    vm.PushString(resource ? resource->GetName() : vm.GetResourceName());
    return 1;
}

int32_t ResourceCall(ScriptVM& vm)
{
    std::string resourceName, function;
    Recycled<ScriptContext::ArgumentList> args;
    // Arguments 1 and 2 name the resource and the function; everything from 3 on is handed to the
    // export.
    if (!vm.GetString(1, resourceName) || !vm.GetString(2, function) || !args->Read(&vm, 3))
        return -1;
    Resource* target = Find(vm, resourceName);
    if (!target)
    {
        vm.ThrowError(fmt::format("Resource {} doesn't exist.", resourceName));
        return -1;
    }
    // An exported function may itself use this native, so calls can nest; the depth is checked
    // before the export runs.
    if (!ResourceCallDepth::HasRoom())
    {
        vm.ThrowError(ResourceCallDepth::RefusalText());
        return -1;
    }
    Recycled<ScriptContext::ArgumentList> results;
    if (!target->CallExport(function, *args, &*results))
    {
        vm.ThrowError(fmt::format("Failed to call exported function {} of resource {}.", function, resourceName));
        return -1;
    }
    for (const ScriptContext::Argument& result : *results)
        if (!vm.PushArgument(result))
        {
            vm.ThrowError(fmt::format("The results of exported function {} of resource {} do not fit on the "
                                       "script stack.", function, resourceName));
            return -1;
        }
    // Must equal the number of values pushed above, as it tells how many results the script
    // receives.
    return static_cast<int32_t>(results->size());
}

// The request is a template argument, so each manager method yields a plain function that fits the
// table below. The script gets false both when there is no manager and when the request is
// refused.
template <bool (ResourceManager::*Request)(std::string)>
int32_t ManagerRequest(ScriptVM& vm)
{
    std::string name;
    if (!vm.GetString(1, name))
        return -1;
    ResourceManager* manager = ResourceManager::OfRunningServer();
    vm.PushBool(manager && (manager->*Request)(name));
    return 1;
}

const NativeFunction resourceNatives[] = {
    {"Resource", "GetState", Native<GetState>},
    {"Resource", "GetCurrentName", Native<GetCurrentName>},
    {"Resource", "Call", Native<ResourceCall>},
    {"Resource", "Start", Native<ManagerRequest<&ResourceManager::StartResource>>},
    {"Resource", "Stop", Native<ManagerRequest<&ResourceManager::StopResource>>},
    {"Resource", "Restart", Native<ManagerRequest<&ResourceManager::RestartResource>>},
};
}
