// The Server natives: scripts stop or restart the server and read or change
// the host name and the player limit. The changes are not written to the
// settings file, so they last until the process ends, restarts included.
#include "core/Server.h"
#include "script/ScriptVM.h"

namespace
{
// Without a server (an engine run on its own) there is nothing to act on:
// the script is told so instead of getting a silent nothing.
Server* RunningServer(ScriptVM& vm, bool needsSettings)
{
    if (ServerInstance && (!needsSettings || ServerInstance->settings))
        return ServerInstance;
    vm.ThrowError("The server is not available.");
    return nullptr;
}

int32_t ServerStop(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    std::string reason;
    if (vm->GetArgCount() >= 1 && !vm->GetString(1, reason))
        return -1;
    Server* server = RunningServer(*vm, false);
    if (!server)
        return -1;
    server->RequestStop(reason);
    return 0;
}

int32_t ServerRestart(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    Server* server = RunningServer(*vm, false);
    if (!server)
        return -1;
    server->RequestRestart();
    return 0;
}

int32_t ServerGetName(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    Server* server = RunningServer(*vm, true);
    if (!server)
        return -1;
    vm->PushString(server->settings->Get<std::string>("hostname"));
    return 1;
}

int32_t ServerSetName(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    std::string name;
    if (!vm->GetString(1, name))
        return -1;
    Server* server = RunningServer(*vm, true);
    if (!server)
        return -1;
    server->settings->Set<std::string>("hostname", name, false);
    return 0;
}

int32_t ServerGetMaxPlayers(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    Server* server = RunningServer(*vm, true);
    if (!server)
        return -1;
    vm->PushInt(server->settings->Get<int>("maxplayers"));
    return 1;
}

int32_t ServerSetMaxPlayers(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    int32_t count = 0;
    if (!vm->GetInt(1, count))
        return -1;
    Server* server = RunningServer(*vm, true);
    if (!server)
        return -1;
    // The settings clamp the count to their range and warn about it.
    server->settings->Set<int>("maxplayers", count, false);
    return 0;
}

int32_t ServerGetVersion(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    vm->PushString(ServerVersion);
    return 1;
}

NativeFunction serverStop("Server", "Stop", ServerStop);
NativeFunction serverRestart("Server", "Restart", ServerRestart);
NativeFunction serverGetName("Server", "GetName", ServerGetName);
NativeFunction serverSetName("Server", "SetName", ServerSetName);
NativeFunction serverGetMaxPlayers("Server", "GetMaxPlayers", ServerGetMaxPlayers);
NativeFunction serverSetMaxPlayers("Server", "SetMaxPlayers", ServerSetMaxPlayers);
NativeFunction serverGetVersion("Server", "GetVersion", ServerGetVersion);
}
