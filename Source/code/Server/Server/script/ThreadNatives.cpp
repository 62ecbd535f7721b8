// The Thread natives: they only read their arguments and hand them to the
// calling engine's thread operations, which differ from engine to engine.
#include "script/ScriptVM.h"

namespace
{
int32_t ThreadCreate(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    int id = vm->CreateThread();
    if (id == -1)
        return -1;
    vm->PushInt(id);
    return 1;
}

int32_t ThreadPause(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    int32_t milliseconds = 0;
    if (!vm->GetInt(1, milliseconds))
        return -1;
    return vm->PauseThread(milliseconds);
}

int32_t ThreadWaitUntil(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    return vm->WaitUntil();
}

int32_t ThreadKill(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    int32_t id = 0;
    if (!vm->GetInt(1, id))
        return -1;
    vm->KillThread(id);
    return 0;
}

int32_t ThreadIsAlive(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    int32_t id = 0;
    if (!vm->GetInt(1, id))
        return -1;
    vm->PushBool(vm->IsThreadAlive(id));
    return 1;
}

NativeFunction threadCreate("Thread", "Create", ThreadCreate);
NativeFunction threadPause("Thread", "Pause", ThreadPause);
NativeFunction threadWaitUntil("Thread", "WaitUntil", ThreadWaitUntil);
NativeFunction threadKill("Thread", "Kill", ThreadKill);
NativeFunction threadIsAlive("Thread", "IsAlive", ThreadIsAlive);
}
