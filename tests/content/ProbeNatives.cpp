// Natives that only the tests bind: through them scripts note what ran,
// subscribe to and trigger events, and reach the resource manager.
#include <string>
#include <vector>

#include "ResourceFixture.h"
#include "content/Resource.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "script/NativeAdapter.h"

// The list is created on first use and shared by all scripts in the process, so a test clears it
// before the run it wants to observe.
std::vector<std::string>& ProbeNotes()
{
    static std::vector<std::string> notes;
    return notes;
}

namespace
{
// Null while there is no server, so callers check it before use.
ResourceManager* Manager()
{
    return ServerInstance ? ServerInstance->resourceManager.get() : nullptr;
}

// Natives here return the number of values they pushed, or -1 when an argument could not be read.
int32_t Note(ScriptVM& vm)
{
    std::string text;
    if (!vm.GetString(1, text))
        return -1;
    ProbeNotes().push_back(text);
    return 0;
}

// Probe.Subscribe(name, function [, allowRemote])
int32_t Subscribe(ScriptVM& vm)
{
    std::string name;
    ScriptFunctionPtr function;
    bool allowRemote = false;
    if (!vm.GetString(1, name) || !vm.GetFunction(2, function))
        return -1;
    // The third argument is read only when given; otherwise the handler refuses remote sources, as
    // allowRemote stays false.
    if (vm.GetArgCount() >= 3 && !vm.GetBool(3, allowRemote))
        return -1;
    // The handler is registered with the resource whose script made the call.
    Resource::Of(vm)->AddHandler(name, function, allowRemote);
    return 0;
}

int32_t Cancel(ScriptVM&)
{
    ResourceEventManager::CancelEvent();
    return 0;
}

int32_t WasLastCanceled(ScriptVM& vm)
{
    vm.PushBool(ResourceEventManager::WasLastCanceled());
    return 1;
}

// Probe.Trigger(name): triggers the event without arguments, from the server.
int32_t Trigger(ScriptVM& vm)
{
    std::string name;
    if (!vm.GetString(1, name))
        return -1;
    // Without a manager the script gets true here, whereas ManagerRequest below answers false.
    vm.PushBool(!Manager() || Manager()->TriggerEvent(name, {}, ServerEventSource, false));
    return 1;
}

int32_t Source(ScriptVM& vm)
{
    vm.PushInt(Resource::Of(vm)->GetSource());
    return 1;
}

// Taking the member function as a template argument makes each request a plain function of its
// own, which Native<> can wrap like the others.
template <bool (ResourceManager::*Request)(std::string)>
int32_t ManagerRequest(ScriptVM& vm)
{
    std::string name;
    if (!vm.GetString(1, name))
        return -1;
    vm.PushBool(Manager() && (Manager()->*Request)(name));
    return 1;
}

const NativeFunction probeNatives[] = {
    {"Probe", "Note", Native<Note>},
    {"Probe", "Subscribe", Native<Subscribe>},
    {"Probe", "Cancel", Native<Cancel>},
    {"Probe", "WasLastCanceled", Native<WasLastCanceled>},
    {"Probe", "Trigger", Native<Trigger>},
    {"Probe", "Source", Native<Source>},
    {"Probe", "Start", Native<ManagerRequest<&ResourceManager::StartResource>>},
    {"Probe", "Stop", Native<ManagerRequest<&ResourceManager::StopResource>>},
    {"Probe", "Restart", Native<ManagerRequest<&ResourceManager::RestartResource>>},
};
}
