// The Console and System natives: logging from scripts under the calling
// resource's name, and the monotonic clock that script threads pause by.
#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "script/CallGuard.h"
#include "script/NativeAdapter.h"

namespace
{
int32_t ConsoleLog(ScriptVM& vm)
{
    std::string message;
    if (!vm.GetString(1, message))
        return -1;
    // As JavaScript's console: a huge text is cut, and a call past its
    // deadline logs nothing, stopped as this returns.
    Utils::CutLogLine(message);
    if (!CallGuard::IsDue())
        spdlog::info("[Script] {}: {}", vm.GetResourceName(), message);
    return 0;
}

int32_t SystemGetTime(ScriptVM& vm)
{
    vm.PushInt64(Utils::GetTimeMs());
    return 1;
}

NativeFunction consoleLog("Console", "Log", Native<ConsoleLog>);
NativeFunction systemGetTime("System", "GetTime", Native<SystemGetTime>);
}
