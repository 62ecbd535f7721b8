// The Server natives: scripts stop or restart the server and read or change
// the host name and the player limit. The changes are not written to the
// settings file, so they last until the process ends, restarts included.
#include "core/Server.h"
#include "script/NativeAdapter.h"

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

int32_t ServerStop(ScriptVM& vm)
{
    std::string reason;
    if (vm.GetArgCount() >= 1 && !vm.GetString(1, reason))
        return -1;
    Server* server = RunningServer(vm, false);
    if (!server)
        return -1;
    server->RequestStop(reason);
    return 0;
}

int32_t ServerRestart(ScriptVM& vm)
{
    Server* server = RunningServer(vm, false);
    if (!server)
        return -1;
    server->RequestRestart();
    return 0;
}

int32_t ServerGetName(ScriptVM& vm)
{
    Server* server = RunningServer(vm, true);
    if (!server)
        return -1;
    vm.PushString(server->settings->Get<std::string>("hostname"));
    return 1;
}

int32_t ServerSetName(ScriptVM& vm)
{
    std::string name;
    if (!vm.GetString(1, name))
        return -1;
    Server* server = RunningServer(vm, true);
    if (!server)
        return -1;
    server->settings->Set<std::string>("hostname", name, false);
    return 0;
}

int32_t ServerGetMaxPlayers(ScriptVM& vm)
{
    Server* server = RunningServer(vm, true);
    if (!server)
        return -1;
    vm.PushInt(server->settings->Get<int>("maxplayers"));
    return 1;
}

int32_t ServerSetMaxPlayers(ScriptVM& vm)
{
    int32_t count = 0;
    if (!vm.GetInt(1, count))
        return -1;
    Server* server = RunningServer(vm, true);
    if (!server)
        return -1;
    // The settings clamp the count to their range and warn about it.
    server->settings->Set<int>("maxplayers", count, false);
    return 0;
}

int32_t ServerGetVersion(ScriptVM& vm)
{
    vm.PushString(ServerVersion);
    return 1;
}

const NativeFunction serverNatives[] = {
    {"Server", "Stop", Native<ServerStop>},
    {"Server", "Restart", Native<ServerRestart>},
    {"Server", "GetName", Native<ServerGetName>},
    {"Server", "SetName", Native<ServerSetName>},
    {"Server", "GetMaxPlayers", Native<ServerGetMaxPlayers>},
    {"Server", "SetMaxPlayers", Native<ServerSetMaxPlayers>},
    {"Server", "GetVersion", Native<ServerGetVersion>},
};
}
