// Finalizers under the call budget of a real Lua engine. A finalizer runs
// under the hooks of the code it interrupts; the budget hook's own work (the
// error it raises) may run finalizers too, where no hook may watch them.
#include "script/BudgetClock.h"
#include "script/LuaVMTestSupport.h"

using namespace ScriptTest;

namespace
{
// The engine closes its state when the fixture goes, and the finalizers still
// due then run under the budget of that close: the stepping clock is a base
// of the fixture, so that it outlives the engine.
struct SteppingBudgetClock
{
    BudgetClock budgetClock;
};

class LuaFinalizerBudgetTest : public SteppingBudgetClock, public LuaVMTest
{
};
}

TEST_F(LuaFinalizerBudgetTest, LoopingFinalizersDueWhileTheBudgetHookRaisesEnd)
{
    // Ten thousand finalizers that never return fall due while the hook
    // raises the budget error at every instruction of a loop that keeps the
    // collector busy.
    EXPECT_FALSE(vm.LoadScript("main.lua", "collectgarbage('stop')\n"
                                           "for i = 1, 10000 do\n"
                                           "  setmetatable({}, {__gc = function() while true do end end})\n"
                                           "end\n"
                                           "collectgarbage('restart')\n"
                                           "local t = {}\n"
                                           "while true do for i = 1, 100 do t[i] = {} end end"));
    EXPECT_TRUE(log.Contains("Script exceeded its execution time budget of 5000 ms.")) << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
}
