// The call budgets on a real Lua engine, one time-budget case for each way a
// script could escape the budget; that the libraries' long loops are watched
// at all is shown with a hook of the test's own. The budgets read the test's
// clock: stopped, so that a memory case can only meet the memory budget, or
// moving a step at each of the engine's checks, so that a time case meets its
// budget after a fixed count of checks however slow the machine is.
#include <climits>
#include <memory>

#include <gmock/gmock.h>
#include <lauxlib.h>

#include "script/BudgetClock.h"
#include "script/CallGuard.h"
#include "script/LuaThreadTestSupport.h"

using namespace ScriptTest;

namespace
{
// The budgets' clock stands still unless a case starts it.
class LuaBudgetTest : public LuaTickTest
{
protected:
    BudgetClock budgetClock{0};
};
}

TEST_F(LuaBudgetTest, EndlessLoopEndsAtTheTimeBudget)
{
    budgetClock.Start();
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
    budgetClock.Start();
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
    EXPECT_LE(vm.GetPeakMemoryBytes(), CallGuard::MemoryBudgetBytes);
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

TEST_F(LuaBudgetTest, OneNativeCallCannotTakeTheStatePastTheMemoryBudget)
{
    // The hook would only look after the call has long returned.
    ASSERT_TRUE(vm.LoadScript("main.lua", R"(
        function hoard() return #string.rep('x', 768 << 20) end
        function catch()
            local ok, err = pcall(string.rep, 'x', 768 << 20)
            seen = err
            for i = 1, 10000 do end
        end
    )"));
    EXPECT_FALSE(vm.CallFunctionByName("hoard", {}, nullptr));
    EXPECT_TRUE(log.Contains(std::string("[LuaVM] Error in function hoard of resource testres:\n\t") +
                             MemoryBudgetError))
        << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
    EXPECT_LE(vm.GetPeakMemoryBytes(), CallGuard::MemoryBudgetBytes);

    // A script that catches the memory error meets the budget again.
    log.Clear();
    EXPECT_FALSE(vm.CallFunctionByName("catch", {}, nullptr));
    EXPECT_TRUE(log.Contains(std::string("catch of resource testres:\n\t") + MemoryBudgetError)) << log.Text();
    EXPECT_TRUE(log.Contains("main.lua:6: in function 'catch'"));
    EXPECT_EQ(CallText("return seen"), std::string("'") + MemoryBudgetError + "'");
    EXPECT_LE(vm.GetPeakMemoryBytes(), CallGuard::MemoryBudgetBytes);
}

namespace
{
void RaisingHook(lua_State* L, lua_Debug*)
{
    luaL_error(L, "the hook had its turn");
}
}

TEST_F(LuaBudgetTest, LongLoopsInsideTheLibrariesGiveTheHookItsTurn)
{
    // Each of these runs a long loop in C without a single instruction: a hook
    // that counts instructions only ever fires when the loop calls it.
    const char* loops[] = {
        "string.find(string.rep('a', 1e5), string.rep('a', 5e4) .. 'b', 1, true)",
        "string.find(string.rep('a', 1e4), '.-b')",
        "string.match(string.rep('a', 1e4), '(.-)b')",
        "for _ in string.gmatch(string.rep('a', 1e4), '.-b') do end",
        "string.gsub(string.rep('a', 1e4), '.-b', '')",
        "string.find(string.rep('(', 2e4), '%b()')",
        "string.find(string.rep('a', 2e4), '[' .. string.rep('b', 1e4) .. ']')",
        "string.find(string.rep('ab', 1e4), '(a)%1')",
        "table.move({}, 1, 1e6, 1, {})",
        "table.move({}, 1, 1e6, 2)",
        "table.insert(setmetatable({}, {__len = function() return 1e6 end}), 1, true)",
        "table.remove(setmetatable({}, {__len = function() return 1e6 end}), 1)",
        "table.concat(setmetatable({}, {__len = function() return 1e6 end, __index = function() return '' end}))",
        "table.sort(setmetatable({}, {__len = function() return 2e4 end, __index = function() return 0 end, "
        "__newindex = function() end}))",
    };
    lua_sethook(vm.GetState(), RaisingHook, LUA_MASKCOUNT, INT_MAX);
    for (const char* loop : loops)
        EXPECT_EQ(CallText(std::string("return select(2, pcall(function() ") + loop + " end))"),
                  "'main.lua:1: the hook had its turn'")
            << loop;
}

TEST_F(LuaBudgetTest, EveryShapeOfLoopGivesTheCountHookItsTurn)
{
    // The count goes down at jumps and at the start of Lua functions, not at
    // every instruction: whatever its shape, a loop reaches the hook. Each
    // would end by itself well after a thousand counts, so a loop the hook
    // misses fails the case instead of hanging it.
    ASSERT_TRUE(vm.LoadScript("main.lua", "big = {} for i = 1, 5000 do big['k' .. i] = i end"));
    const char* loops[] = {
        "for i = 1, 1e8 do end",
        "for i = 1.0, 1e8 do end",
        "local n = 0 while n < 1e8 do n = n + 1 end",
        "local n = 0 repeat n = n + 1 until n >= 1e8",
        "local n = 0 ::again:: n = n + 1 if n < 1e8 then goto again end",
        "for _ in pairs(big) do end",
        "for _ in next, big do end",
        "local function f(n) if n > 0 then return f(n - 1) end end f(1e8)",
        "local function f(n) if n > 0 then f(n - 1) end end f(5000)",
    };
    lua_sethook(vm.GetState(), RaisingHook, LUA_MASKCOUNT, 1000);
    for (const char* loop : loops)
        EXPECT_THAT(CallText(std::string("return select(2, pcall(function() ") + loop + " end))"),
                    testing::HasSubstr("the hook had its turn"))
            << loop;
}

// The loops of these cases take about twenty seconds unwatched.
TEST_F(LuaBudgetTest, BacktrackingPatternEndsAtTheTimeBudget)
{
    budgetClock.Start();
    ASSERT_TRUE(vm.LoadScript("main.lua", "function match()\n"
                                          "  return string.find(string.rep('a', 8e4), '.-b')\n"
                                          "end"));
    EXPECT_FALSE(vm.CallFunctionByName("match", {}, nullptr));
    EXPECT_TRUE(log.Contains(std::string("main.lua:2: ") + TimeBudgetError)) << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
    EXPECT_LT(vm.GetPeakCallTimeUs(), CallGuard::TimeBudgetUs + 1'000'000);
}

TEST_F(LuaBudgetTest, TableMoveOfAHugeRangeEndsAtTheTimeBudget)
{
    budgetClock.Start();
    EXPECT_FALSE(vm.LoadScript("main.lua", "table.move({}, 1, 1e9, 1, {})"));
    EXPECT_TRUE(log.Contains(TimeBudgetError)) << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
    EXPECT_LT(vm.GetPeakCallTimeUs(), CallGuard::TimeBudgetUs + 1'000'000);
}

namespace
{
// A finalizer that would run for about twenty seconds unwatched.
const char* const SlowFinalizer = "setmetatable({}, {__gc = function() for i = 1, 1 << 33 do end end})";
}

TEST_F(LuaBudgetTest, LoopingFinalizerEndsAtTheTimeBudget)
{
    budgetClock.Start();
    EXPECT_FALSE(vm.LoadScript("main.lua", std::string(SlowFinalizer) + "\ncollectgarbage()\nreached = true"));
    EXPECT_TRUE(log.Contains(TimeBudgetError)) << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
    EXPECT_LT(vm.GetPeakCallTimeUs(), CallGuard::TimeBudgetUs + 1'000'000);
    EXPECT_EQ(CallText("return reached == nil"), "b1");
    // The finalizer's failure only repeats the budget error.
    EXPECT_FALSE(log.Contains("Lua warning"));
}

TEST_F(LuaBudgetTest, LoopingFinalizerEndsWhenTheStateCloses)
{
    budgetClock.Start();
    // Stopping a resource closes its state, which runs every pending finalizer.
    auto engine = std::make_unique<LuaVM>(nullptr);
    engine->SetResourceName("closing");
    ASSERT_TRUE(engine->LoadScript("main.lua", std::string("kept = ") + SlowFinalizer)) << log.Text();
    int64_t start = CallGuard::Now();
    engine.reset();
    EXPECT_LT(CallGuard::Now() - start, CallGuard::TimeBudgetUs + 1'000'000);
    EXPECT_FALSE(log.Contains("Lua warning")) << log.Text();
}

TEST_F(LuaBudgetTest, BudgetOfAThreadIsTheMainEngines)
{
    Run(R"(
        -- Few large blocks, copied in big pieces and each followed by enough
        -- instructions for a budget check.
        Thread.Create(function()
            local piece = string.rep('x', 1 << 16)
            local t = {}
            while true do
                t[#t + 1] = piece:rep(256) .. #t
                for i = 1, 300 do end
            end
        end)
    )");
    EXPECT_FALSE(vm.IsLimitExceeded());
    Ticks(2);
    EXPECT_TRUE(log.Contains(std::string("[LuaVM] Error in thread (resource testres): ") + MemoryBudgetError))
        << log.Text();
    EXPECT_TRUE(vm.IsLimitExceeded());
    EXPECT_LE(vm.GetPeakMemoryBytes(), CallGuard::MemoryBudgetBytes);
    EXPECT_EQ(CallText("return Thread.IsAlive(0)"), "b0");
}
