// The call budgets on a real JavaScript engine, one time-budget case for each
// way a script could escape the budget: a plain loop, a loop that catches,
// async code, a long built-in, a built-in walking an array-like. The budgets
// read the test's clock: stopped, so that a memory case can only meet the
// memory budget, or moving a step at each of the engine's checks, so that a
// time case meets its budget after a fixed count of checks however slow the
// machine is.
#include "script/BudgetClock.h"
#include "script/CallGuard.h"
#include "script/JsVMTestSupport.h"

using namespace ScriptTest;

namespace
{
// The budgets' clock stands still unless a case starts it.
class JsBudgetTest : public JsVMTest
{
protected:
    BudgetClock budgetClock{0};
};
}

TEST_F(JsBudgetTest, EndlessLoopEndsAtTheTimeBudgetEvenWhenItCatches)
{
    budgetClock.Start();
    EXPECT_FALSE(vm->LoadScript("main.js", "for (;;) { try { for (;;) {} } catch (e) {} }"));
    EXPECT_TRUE(log.Contains(std::string("[JsVM] Error loading script main.js in resource testres:\n\t") +
                             TimeBudgetError))
        << log.Text();
    EXPECT_TRUE(vm->IsLimitExceeded());
    EXPECT_GE(vm->GetPeakCallTimeUs(), CallGuard::TimeBudgetUs);
    // The engine still answers until its resource is stopped.
    EXPECT_EQ(CallText("return 5"), "i5");
}

TEST_F(JsBudgetTest, InterruptedAsyncCodeLogsTheBudgetAndCannotGoOnByCatching)
{
    budgetClock.Start();
    Run("async function spin() { await null; for (;;) {} }"
        "Thread.Create(async () => { try { await spin(); } catch (e) {} for (;;) {} });");
    vm->Tick();
    EXPECT_TRUE(log.Contains(std::string("[JsVM] Error in thread (1) in resource testres:\n\t") + TimeBudgetError))
        << log.Text();
    EXPECT_FALSE(log.Contains("interrupted"));
    EXPECT_TRUE(vm->IsLimitExceeded());
}

// A paused thread goes on inside the jobs of the tick step that settles its
// pause, under the same guard: a timer callback that never returns must end
// there, with the budget of one call.
TEST_F(JsBudgetTest, EndlessTimerCallbackEndsAtTheTimeBudget)
{
    budgetClock.Start();
    vm->Initialize();
    Run("var calls = 0; Timer.SetInterval(0, () => { if (++calls === 2) for (;;) {} });");
    ASSERT_TRUE(TickUntil([&] { return vm->IsLimitExceeded(); }, 20000)) << log.Text();
    EXPECT_TRUE(log.Contains(std::string("[JsVM] Error in thread (1) in resource testres:\n\t") + TimeBudgetError))
        << log.Text();
    EXPECT_FALSE(log.Contains("interrupted"));
    EXPECT_GE(vm->GetPeakCallTimeUs(), CallGuard::TimeBudgetUs);
    EXPECT_LT(vm->GetPeakCallTimeUs(), 2 * CallGuard::TimeBudgetUs);
}

TEST_F(JsBudgetTest, LongBuiltInCallEndsAtTheTimeBudget)
{
    budgetClock.Start();
    // One C loop that calls a built-in for every element and runs no script
    // code that would poll: each call makes an object, and the allocator
    // looks at the clock. Unwatched, the loop would end by itself only after
    // some forty budgets' worth of those looks.
    EXPECT_FALSE(vm->LoadScript("main.js", "new Uint8Array(1e6).forEach(Object);"));
    EXPECT_TRUE(log.Contains(TimeBudgetError)) << log.Text();
    EXPECT_TRUE(vm->IsLimitExceeded());
}

TEST_F(JsBudgetTest, BuiltInsWalkingAHugeArrayLikeEndAtTheTimeBudget)
{
    budgetClock.Start();
    // These loops read, or miss, one element after another and allocate
    // nothing the allocator could time; unbounded they hold the thread for
    // tens of seconds.
    const char* walks[] = {
        "Array.prototype.indexOf.call({length: 2 ** 31}, 1);",
        "Array.prototype.lastIndexOf.call({length: 2 ** 31}, 1);",
        "Array.prototype.includes.call({length: 2 ** 31}, 1);",
        "Array.prototype.join.call({length: 2 ** 31}, '');",
        "Array.prototype.reverse.call({length: 2 ** 32});",
        "Array.prototype.copyWithin.call({length: 2 ** 31}, 1);",
        "Array.prototype.flat.call({length: 2 ** 31});",
        "[].concat({length: 2 ** 31, [Symbol.isConcatSpreadable]: true});",
    };
    for (const char* walk : walks)
    {
        SCOPED_TRACE(walk);
        JsVM engine(nullptr);
        log.Clear();
        EXPECT_FALSE(engine.LoadScript("main.js", walk));
        EXPECT_TRUE(log.Contains(TimeBudgetError)) << log.Text();
        EXPECT_TRUE(engine.IsLimitExceeded());
        EXPECT_GE(engine.GetPeakCallTimeUs(), CallGuard::TimeBudgetUs);
    }
}

TEST_F(JsBudgetTest, BacktrackingPatternEndsAtTheTimeBudget)
{
    budgetClock.Start();
    EXPECT_FALSE(vm->LoadScript("main.js", "/^(a+)+$/.test('a'.repeat(40) + 'b');"));
    EXPECT_TRUE(log.Contains(TimeBudgetError)) << log.Text();
    EXPECT_TRUE(vm->IsLimitExceeded());
}

TEST_F(JsBudgetTest, RunawayAllocationEndsAtTheMemoryBudget)
{
    EXPECT_FALSE(vm->LoadScript("main.js", "const kept = []; for (;;) kept.push(new Uint8Array(16 << 20));"));
    EXPECT_TRUE(log.Contains(MemoryBudgetError)) << log.Text();
    EXPECT_TRUE(vm->IsLimitExceeded());
    EXPECT_LE(vm->GetMemoryUsage(), JsBudgetAllocator::MemoryCeilingBytes + 8 * 1024 * 1024);
}

TEST_F(JsBudgetTest, OneBuiltInCallIsRefusedAtTheCeilingAndCatchingDoesNotHelp)
{
    EXPECT_FALSE(vm->LoadScript("main.js", "'x'.repeat(2 ** 29).length"));
    EXPECT_TRUE(log.Contains(MemoryBudgetError)) << log.Text();
    EXPECT_TRUE(vm->IsLimitExceeded());
    EXPECT_LT(vm->GetMemoryUsage(), JsBudgetAllocator::MemoryCeilingBytes);

    // A loop that swallows every refusal still ends: the refusals mark the
    // call, and the next poll interrupts it.
    JsVM other(nullptr);
    log.Clear();
    EXPECT_FALSE(other.LoadScript("main.js", "const kept = []; for (;;) { try { kept.push(new Array(1e6).fill(1)); }"
                                             " catch (e) {} }"));
    EXPECT_TRUE(log.Contains(MemoryBudgetError)) << log.Text();
    EXPECT_TRUE(other.IsLimitExceeded());
}

TEST_F(JsBudgetTest, CodeCompiledPastTheCeilingEndsAtTheMemoryBudget)
{
    // 300 MiB held, then a source whose compilation needs more than the 20 MiB
    // left under the ceiling: the compiler, which could not survive a refused
    // block, is stopped at its next token.
    EXPECT_FALSE(vm->LoadScript("main.js", "const src = '[' + '1,'.repeat(1 << 22) + ']';"
                                           " const held = 'x'.repeat(300 << 20); eval(src);"));
    EXPECT_TRUE(log.Contains(MemoryBudgetError)) << log.Text();
    EXPECT_TRUE(vm->IsLimitExceeded());
    EXPECT_LE(vm->GetMemoryUsage(), JsBudgetAllocator::MemoryCeilingBytes + 8 * 1024 * 1024);
    EXPECT_EQ(CallText("return 5"), "i5");
}

TEST_F(JsBudgetTest, MemoryHeldBetweenCallsIsCaughtByTheTick)
{
    // Each call stays under the budget; together they go over it.
    Run("var kept = []; function grow() { for (let i = 0; i < 40; ++i) kept.push('y'.repeat(1 << 20) + i); }");
    for (int i = 0; i < 8 && !vm->IsLimitExceeded(); ++i)
        vm->CallFunctionByName("grow", {}, nullptr);
    EXPECT_TRUE(vm->IsLimitExceeded());
    EXPECT_TRUE(log.Contains("[JsVM] Script exceeded its memory budget of 256 MiB in resource testres (") ||
                log.Contains(MemoryBudgetError))
        << log.Text();
}

TEST_F(JsBudgetTest, DeepRecursionIsACatchableStackOverflow)
{
    EXPECT_EQ(CallText("function down(n) { return down(n + 1) + 1; }"
                       "try { down(0); } catch (e) { return e.message; }"),
              "'stack overflow'");
    EXPECT_FALSE(vm->IsLimitExceeded());
}

// The error names the budget as it stands, and the stack where the call was
// stopped follows: the author sees which line ran over it.
TEST_F(JsBudgetTest, TheBudgetErrorCarriesTheStackWhereTheCallWasStopped)
{
    budgetClock.Start();
    ASSERT_TRUE(vm->LoadScript("main.js", "function spin() {\n"
                                          "  for (;;) {}\n"
                                          "}\n"
                                          "function outer() { spin(); }\n"));
    EXPECT_FALSE(vm->CallFunctionByName("outer", {}, nullptr));
    EXPECT_TRUE(log.Contains(std::string("[JsVM] Error in function outer in resource testres:\n\t") +
                             TimeBudgetError + "\n    at spin (main.js:"))
        << log.Text();
    EXPECT_TRUE(log.Contains("    at outer (main.js:4")) << log.Text();
}
