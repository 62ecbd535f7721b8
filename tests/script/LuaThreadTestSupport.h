// A Lua engine driven tick by tick, as the resource tick drives it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "script/LuaVMTestSupport.h"

namespace ScriptTest
{
class LuaTickTest : public LuaVMTest
{
protected:
    // Runs chunk-level code, as a resource's script does.
    void Run(const std::string& code) { ASSERT_TRUE(vm.LoadScript("main.lua", code)) << log.Text(); }

    void Ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            vm.Tick();
    }

    // Ticks with a short sleep between ticks until `done` holds or the time
    // is up; answers whether it held.
    bool TickUntil(const std::function<bool()>& done, int timeoutMs = 2000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            vm.Tick();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool TickUntilTrue(const std::string& expression, int timeoutMs = 2000)
    {
        return TickUntil([&] { return CallText("return " + expression) == "b1"; }, timeoutMs);
    }
    // Ticks for about the given time, whatever happens.
    void TickFor(int milliseconds)
    {
        TickUntil([] { return false; }, milliseconds);
    }
};
}
