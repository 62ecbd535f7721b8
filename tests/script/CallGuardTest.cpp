/*
 * Drives the time and memory limits around script calls by creating guards by hand instead of
 * running scripts. CallGuard answers through static methods, so the tests read state shared by
 * whichever guards are alive, and the braces decide when a guard ends. Tests that need an exact
 * deadline place a BudgetClock before the guards and step it to the boundary. RaiseLimitExceeded
 * is called directly, as if a check inside a script had fired, and the engines are then asked for
 * their marks and peaks.
 */
#include <gtest/gtest.h>

#include "script/BudgetClock.h"
#include "script/CallGuard.h"
#include "script/LuaVM.h"

TEST(CallGuardTest, ActiveOnlyInsideAGuardedCall)
{
    EXPECT_FALSE(CallGuard::IsActive());
    EXPECT_FALSE(CallGuard::IsDeadlinePassed());
    {
        CallGuard guard(nullptr);
        EXPECT_TRUE(CallGuard::IsActive());
        EXPECT_FALSE(CallGuard::IsDeadlinePassed());
    }
    EXPECT_FALSE(CallGuard::IsActive());
}

TEST(CallGuardTest, TheOutermostCallSetsTheDeadlineAndAFiredCheckGivesOneGrace)
{
    ScriptTest::BudgetClock clock(0);
    LuaVM engine(nullptr);
    CallGuard outer(&engine);
    EXPECT_EQ(CallGuard::GetRemainingUs(), CallGuard::TimeBudgetUs);
    clock.Advance(CallGuard::TimeBudgetUs - 10);
    {
        // A nested call runs inside the outer one's budget.
        CallGuard inner(&engine);
        EXPECT_EQ(CallGuard::GetRemainingUs(), 10);
        // Exactly at the deadline the call is still within its budget; the single microsecond
        // added below is what passes it.
        clock.Advance(10);
        EXPECT_FALSE(CallGuard::IsDeadlinePassed());
        clock.Advance(1);
        EXPECT_TRUE(CallGuard::IsDeadlinePassed());
        // One microsecond over gives 0, not -1: the remainder never turns negative here.
        EXPECT_EQ(CallGuard::GetRemainingUs(), 0);
        CallGuard::RaiseLimitExceeded(&engine);
        EXPECT_FALSE(CallGuard::IsDeadlinePassed());
    }
    // The code that unwinds from the failed call has a grace from the first
    // error on; errors raised again, in nested calls or not, move nothing.
    clock.Advance(CallGuard::UnwindGraceUs / 2);
    {
        CallGuard again(&engine);
        CallGuard::RaiseLimitExceeded(&engine);
    }
    CallGuard::RaiseLimitExceeded(&engine);
    // Subtracting the half, instead of using it twice, keeps the sum exact for an odd grace: 5
    // would split into 2 and 3.
    EXPECT_EQ(CallGuard::GetRemainingUs(), CallGuard::UnwindGraceUs - CallGuard::UnwindGraceUs / 2);
    clock.Advance(CallGuard::UnwindGraceUs - CallGuard::UnwindGraceUs / 2);
    EXPECT_FALSE(CallGuard::IsDeadlinePassed());
    clock.Advance(1);
    EXPECT_TRUE(CallGuard::IsDeadlinePassed());
}

TEST(CallGuardTest, AnErrorEarlyInTheCallKeepsTheRestOfItsBudget)
{
    ScriptTest::BudgetClock clock(0);
    LuaVM engine(nullptr);
    CallGuard outer(&engine);
    clock.Advance(1'000);
    CallGuard::RaiseLimitExceeded(&engine);
    // The error does not shorten the deadline to the grace: only the 1'000 microseconds already
    // spent are gone.
    EXPECT_EQ(CallGuard::GetRemainingUs(), CallGuard::TimeBudgetUs - 1'000);
}

TEST(CallGuardTest, OutsideAnyGuardedCallAWholeBudgetIsLeft)
{
    EXPECT_EQ(CallGuard::GetRemainingUs(), CallGuard::TimeBudgetUs);
}

TEST(CallGuardTest, MemoryBudgetBoundary)
{
    // 268435456 is 256 * 1024 * 1024. Usage equal to the budget is allowed, one byte more is not.
    EXPECT_FALSE(CallGuard::IsOverMemoryBudget(268435456));
    EXPECT_TRUE(CallGuard::IsOverMemoryBudget(268435457));
}

TEST(CallGuardTest, OnlyTheOutermostCallRecordsPeaks)
{
    LuaVM outer(nullptr), inner(nullptr);
    uint64_t call = 0;
    {
        CallGuard outerGuard(&outer);
        call = CallGuard::GetOutermostCall();
        {
            CallGuard innerGuard(&inner);
            EXPECT_EQ(CallGuard::GetOutermostCall(), call);
        }
    }
    EXPECT_EQ(inner.GetPeakCallTimeUs(), 0);
    EXPECT_EQ(inner.GetPeakMemoryBytes(), 0);
    // No BudgetClock runs here, so the call may take less than a microsecond and 0 is a valid
    // peak.
    EXPECT_GE(outer.GetPeakCallTimeUs(), 0);
    EXPECT_EQ(outer.GetPeakMemoryBytes(), outer.GetMemoryUsage());
    CallGuard next(nullptr);
    // The number rises once per outermost call. The nested guard used none up, and a guard without
    // an engine still takes one.
    EXPECT_EQ(CallGuard::GetOutermostCall(), call + 1);
}

// Whichever guard is innermost when the check fires: the outer engine's code
// may go on past its check and call into the inner one.
TEST(CallGuardTest, TheEngineThatRanOverItsBudgetIsMarked)
{
    for (bool innerRanOver : {true, false})
    {
        LuaVM outer(nullptr), inner(nullptr);
        {
            CallGuard outerGuard(&outer);
            {
                CallGuard innerGuard(&inner);
                CallGuard::RaiseLimitExceeded(innerRanOver ? &inner : &outer);
            }
            EXPECT_FALSE(CallGuard::IsDeadlinePassed());
        }
        // Read after both guards have ended: the mark belongs to the engine passed to
        // RaiseLimitExceeded and outlives the call.
        EXPECT_EQ(inner.IsLimitExceeded(), innerRanOver);
        EXPECT_EQ(outer.IsLimitExceeded(), !innerRanOver);
    }
}
