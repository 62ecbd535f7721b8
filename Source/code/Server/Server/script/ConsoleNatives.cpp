// The Console and System natives: logging from scripts under the calling
// resource's name, and the monotonic clock that script threads pause by.
#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "script/ScriptVM.h"

namespace
{
int32_t ConsoleLog(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    std::string message;
    if (!vm->GetString(1, message))
        return -1;
    spdlog::info("[Script] {}: {}", vm->GetResourceName(), message);
    return 0;
}

int32_t SystemGetTime(void* state)
{
    ScriptVM* vm = GetScriptVM(state);
    if (!vm)
        return 0;
    vm->PushInt64(Utils::GetTimeMs());
    return 1;
}

NativeFunction consoleLog("Console", "Log", ConsoleLog);
NativeFunction systemGetTime("System", "GetTime", SystemGetTime);
}
