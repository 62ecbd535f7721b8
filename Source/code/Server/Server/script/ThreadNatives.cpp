// The Thread natives: they only read their arguments and hand them to the
// calling engine's thread operations, which differ from engine to engine.
#include <algorithm>
#include <cstdint>

#include "script/NativeAdapter.h"

namespace
{
int32_t ThreadCreate(ScriptVM& vm)
{
    int id = vm.CreateThread();
    if (id == -1)
        return -1;
    vm.PushInt(id);
    return 1;
}

// A pause lasts at most 2^32 - 1 ms, about 49 days: a longer one saturates,
// where its low 32 bits would make it a short one, or one due at once.
constexpr int64_t MaxPauseMs = UINT32_MAX;

int32_t ThreadPause(ScriptVM& vm)
{
    int64_t milliseconds = 0;
    if (!vm.GetInt64(1, milliseconds))
        return -1;
    return vm.PauseThread(std::min(milliseconds, MaxPauseMs));
}

int32_t ThreadWaitUntil(ScriptVM& vm)
{
    return vm.WaitUntil();
}

int32_t ThreadKill(ScriptVM& vm)
{
    int32_t id = 0;
    if (!vm.GetInt(1, id))
        return -1;
    vm.KillThread(id);
    return 0;
}

int32_t ThreadIsAlive(ScriptVM& vm)
{
    int32_t id = 0;
    if (!vm.GetInt(1, id))
        return -1;
    vm.PushBool(vm.IsThreadAlive(id));
    return 1;
}

const NativeFunction threadNatives[] = {
    {"Thread", "Create", Native<ThreadCreate>},
    {"Thread", "Pause", Native<ThreadPause>},
    {"Thread", "WaitUntil", Native<ThreadWaitUntil>},
    {"Thread", "Kill", Native<ThreadKill>},
    {"Thread", "IsAlive", Native<ThreadIsAlive>},
};
}
