// Natives that only the tests bind: scripts report what ran, subscribe to
// events and reach the resource manager through them, as the script API will.
#include <string>
#include <vector>

#include "ResourceFixture.h"
#include "content/Resource.h"
#include "content/ResourceManager.h"
#include "core/Server.h"
#include "script/ScriptVM.h"

std::vector<std::string>& ProbeNotes()
{
    static std::vector<std::string> notes;
    return notes;
}

namespace
{
ResourceManager* Manager()
{
    return ServerInstance ? ServerInstance->resourceManager.get() : nullptr;
}

int32_t Note(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    std::string text;
    if (!vm->GetString(1, text))
        return -1;
    ProbeNotes().push_back(text);
    return 0;
}

// Probe.Subscribe(name, function [, allowRemote])
int32_t Subscribe(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    std::string name;
    ScriptFunctionPtr function;
    bool allowRemote = false;
    if (!vm->GetString(1, name) || !vm->GetFunction(2, function))
        return -1;
    if (vm->GetArgCount() >= 3 && !vm->GetBool(3, allowRemote))
        return -1;
    vm->GetResource()->AddHandler(name, function, allowRemote);
    return 0;
}

int32_t Cancel(void*)
{
    ResourceEventManager::CancelEvent();
    return 0;
}

int32_t WasLastCanceled(void* state)
{
    GetScriptVM(state)->PushBool(ResourceEventManager::WasLastCanceled());
    return 1;
}

// Probe.Trigger(name): triggers the event without arguments, from the server.
int32_t Trigger(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    std::string name;
    if (!vm->GetString(1, name))
        return -1;
    vm->PushBool(!Manager() || Manager()->TriggerEvent(name, {}, ServerEventSource, false));
    return 1;
}

int32_t Source(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    vm->PushInt(vm->GetResource()->GetSource());
    return 1;
}

template <bool (ResourceManager::*Request)(std::string)>
int32_t ManagerRequest(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    std::string name;
    if (!vm->GetString(1, name))
        return -1;
    vm->PushBool(Manager() && (Manager()->*Request)(name));
    return 1;
}

const NativeFunction probeNatives[] = {
    {"Probe", "Note", Note},
    {"Probe", "Subscribe", Subscribe},
    {"Probe", "Cancel", Cancel},
    {"Probe", "WasLastCanceled", WasLastCanceled},
    {"Probe", "Trigger", Trigger},
    {"Probe", "Source", Source},
    {"Probe", "Start", ManagerRequest<&ResourceManager::StartResource>},
    {"Probe", "Stop", ManagerRequest<&ResourceManager::StopResource>},
    {"Probe", "Restart", ManagerRequest<&ResourceManager::RestartResource>},
};
}
