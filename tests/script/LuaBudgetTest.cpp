// The call budgets on a real Lua engine. The time-budget cases take the real
// five seconds each, so there are only two of them.
#include "script/CallGuard.h"
#include "script/LuaVMTestSupport.h"

using namespace ScriptTest;

namespace
{
const char* TimeBudgetError = "Script exceeded its execution time budget of 5000 ms.";
const char* MemoryBudgetError = "Script exceeded its memory budget of 256 MiB.";

using LuaBudgetTest = LuaVMTest;
}

TEST_F(LuaBudgetTest, EndlessLoopEndsAtTheTimeBudget)
{
    EXPECT_FALSE(vm.LoadScript("main.lua", "local n = 0\nwhile true do n = n + 1 end"));
    EXPECT_TRUE(log.Contains("[LuaVM] Error loading script main.lua in resource testres: ")) << log.Text();
    EXPECT_TRUE(log.Contains(TimeBudgetError));
    EXPECT_TRUE(log.Contains("main.lua:2: in main chunk"));
    EXPECT_TRUE(vm.IsLimitExceeded());
    EXPECT_GE(vm.GetPeakCallTimeUs(), CallGuard::TimeBudgetUs);
    EXPECT_LT(vm.GetPeakCallTimeUs(), CallGuard::TimeBudgetUs + 1'000'000);
    EXPECT_GT(vm.GetPeakMemoryBytes(), 0);
    EXPECT_EQ(lua_gettop(vm.GetState()), 0);
}

TEST_F(LuaBudgetTest, PcallCannotSwallowTheBudgetError)
{
    ASSERT_TRUE(vm.LoadScript("main.lua", R"(
        caught = 0
        function spin()
            while true do
                local ok = pcall(function() while true do end end)
                if not ok then caught = caught + 1 end
            end
        end
        function sum() local s = 0 for i = 1, 100000 do s = s + i end return s end
    )"));
    EXPECT_FALSE(vm.CallFunctionByName("spin", {}, nullptr));
    EXPECT_TRUE(log.Contains(TimeBudgetError)) << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
    // Met again at the first instruction after pcall returned.
    EXPECT_EQ(CallText("return caught"), "i0");

    // The next call has a budget of its own again.
    ScriptContext::ArgumentList results;
    EXPECT_TRUE(vm.CallFunctionByName("sum", {}, &results)) << log.Text();
    EXPECT_EQ(Show(results.at(0)), "i5000050000");
}

TEST_F(LuaBudgetTest, AllocationLoopEndsAtTheMemoryBudget)
{
    ASSERT_TRUE(vm.LoadScript("main.lua", R"(
        function hoard()
            local t, kib = {}, string.rep('x', 1024)
            while true do t[#t + 1] = string.rep(kib, 1024) .. #t end
        end
    )"));
    EXPECT_FALSE(vm.CallFunctionByName("hoard", {}, nullptr));
    EXPECT_TRUE(log.Contains(MemoryBudgetError)) << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
    EXPECT_GT(vm.GetPeakMemoryBytes(), CallGuard::MemoryBudgetBytes);
    EXPECT_LT(vm.GetPeakCallTimeUs(), CallGuard::TimeBudgetUs);
}

TEST_F(LuaBudgetTest, StringsBuiltInBuffersCountAgainstTheMemoryBudget)
{
    // string.rep builds its result in a buffer that the collector never counts.
    ASSERT_TRUE(vm.LoadScript("main.lua", R"(
        function hoard()
            local t, kib = {}, string.rep('x', 1024)
            while true do t[#t + 1] = string.rep(kib, 1024) end
        end
    )"));
    EXPECT_FALSE(vm.CallFunctionByName("hoard", {}, nullptr));
    EXPECT_TRUE(log.Contains(MemoryBudgetError)) << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
}
