// The Session natives: scripts read a game session's size, its game host and
// which of its players are active. A session nobody is in reads as empty.
#include "core/Server.h"
#include "net/SessionManager.h"
#include "script/NativeAdapter.h"

namespace
{
// Null also without a session table (an engine run on its own): such a
// session has no members either.
const Session* FindSession(int32_t sessionId)
{
    if (!ServerInstance || !ServerInstance->sessionManager)
        return nullptr;
    return ServerInstance->sessionManager->Find(sessionId);
}

int32_t SessionGetSize(ScriptVM& vm)
{
    int32_t sessionId = 0;
    if (!vm.GetInt(1, sessionId))
        return -1;
    const Session* session = FindSession(sessionId);
    vm.PushUInt64(session ? session->members.size() : 0);
    return 1;
}

int32_t SessionGetHostID(ScriptVM& vm)
{
    int32_t sessionId = 0;
    if (!vm.GetInt(1, sessionId))
        return -1;
    const Session* session = FindSession(sessionId);
    vm.PushInt(session ? session->gameHost : Session::NoHost);
    return 1;
}

int32_t SessionGetActivePlayers(ScriptVM& vm)
{
    int32_t sessionId = 0;
    if (!vm.GetInt(1, sessionId))
        return -1;
    vm.NewArray();
    const Session* session = FindSession(sessionId);
    if (!session)
        return 1;
    int position = 1;
    for (const auto& [id, member] : session->members)
    {
        if (!member->sessionActive)
            continue;
        vm.PushInt(id);
        vm.SetIndex(position++);
    }
    return 1;
}

const NativeFunction sessionNatives[] = {
    {"Session", "GetSize", Native<SessionGetSize>},
    {"Session", "GetHostID", Native<SessionGetHostID>},
    {"Session", "GetActivePlayers", Native<SessionGetActivePlayers>},
};
}
