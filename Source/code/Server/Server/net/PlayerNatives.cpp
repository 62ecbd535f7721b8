// The Player natives: scripts read and rename players, read their ping,
// address and session, and kick them. Effects on clients go through the
// network's queues, so a kicked player is still connected until its
// disconnection is handled on a later tick.
#include <string>

#include "net/NativeClient.h"
#include "net/NetPacket.h"
#include "net/Network.h"
#include "script/NativeAdapter.h"

namespace
{
// The game shows names in a field of this many bytes.
constexpr size_t MaxNameLength = 18;
constexpr int32_t MaxSessionId = 65535;

// Reads the client id argument and finds its client; null after the script
// error of whichever step failed.
Client* ReadClient(ScriptVM& vm)
{
    int32_t id = 0;
    if (!vm.GetInt(1, id))
        return nullptr;
    return RequireScriptClient(vm, id);
}

int32_t PlayerIsConnected(ScriptVM& vm)
{
    int32_t id = 0;
    if (!vm.GetInt(1, id))
        return -1;
    vm.PushBool(FindScriptClient(id) != nullptr);
    return 1;
}

int32_t PlayerGetName(ScriptVM& vm)
{
    const Client* client = ReadClient(vm);
    if (client == nullptr)
        return -1;
    vm.PushString(client->name);
    return 1;
}

int32_t PlayerSetName(ScriptVM& vm)
{
    int32_t id = 0;
    std::string name;
    if (!vm.GetInt(1, id) || !vm.GetString(2, name))
        return -1;
    if (name.empty() || name.size() > MaxNameLength)
    {
        vm.ThrowError("Invalid name (max 18 characters).");
        return -1;
    }
    Client* client = RequireScriptClient(vm, id);
    if (client == nullptr)
        return -1;
    ServerInstance->clientManager->SetName(*client, name);
    BroadcastPacket(NameChanged{client->id, name});
    return 0;
}

int32_t PlayerGetPing(ScriptVM& vm)
{
    const Client* client = ReadClient(vm);
    if (client == nullptr)
        return -1;
    uint32_t ping = ServerInstance->network->GetPing(client->peerId);
    vm.PushInt(ping == Network::NoPing ? -1 : static_cast<int32_t>(ping));
    return 1;
}

int32_t PlayerGetIP(ScriptVM& vm)
{
    const Client* client = ReadClient(vm);
    if (client == nullptr)
        return -1;
    vm.PushString(client->ip);
    return 1;
}

int32_t PlayerKick(ScriptVM& vm)
{
    const Client* client = ReadClient(vm);
    if (client == nullptr)
        return -1;
    std::string reason;
    if (vm.GetArgCount() >= 2 && !vm.GetString(2, reason))
        return -1;
    ServerInstance->network->QueueKick(client->peerId, reason);
    return 0;
}

// A client id that names no client is no error here: the move simply has no
// one to move.
int32_t PlayerSetSession(ScriptVM& vm)
{
    int32_t id = 0;
    int32_t session = 0;
    if (!vm.GetInt(1, id) || !vm.GetInt(2, session))
        return -1;
    if (session < 0 || session > MaxSessionId)
    {
        vm.ThrowError(fmt::format("Invalid session ID {}.", session));
        return -1;
    }
    ServerInstance->clientManager->SetSession(static_cast<uint16_t>(id), session);
    return 0;
}

int32_t PlayerGetSession(ScriptVM& vm)
{
    const Client* client = ReadClient(vm);
    if (client == nullptr)
        return -1;
    vm.PushInt(client->session);
    return 1;
}

int32_t PlayerIsSessionActive(ScriptVM& vm)
{
    const Client* client = ReadClient(vm);
    if (client == nullptr)
        return -1;
    vm.PushBool(client->sessionActive);
    return 1;
}

NativeFunction playerNatives[] = {
    {"Player", "IsConnected", Native<PlayerIsConnected>},
    {"Player", "GetName", Native<PlayerGetName>},
    {"Player", "SetName", Native<PlayerSetName>},
    {"Player", "GetPing", Native<PlayerGetPing>},
    {"Player", "GetIP", Native<PlayerGetIP>},
    {"Player", "Kick", Native<PlayerKick>},
    {"Player", "SetSession", Native<PlayerSetSession>},
    {"Player", "GetSession", Native<PlayerGetSession>},
    {"Player", "IsSessionActive", Native<PlayerIsSessionActive>},
};
}
