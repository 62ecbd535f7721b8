// Squirrel script threads on a real engine: creation and ids, pauses, waits,
// kills, failures, and the engine natives see inside a thread; then the timers
// of the prelude, which run on them.
#include <sstream>

#include "script/EchoNatives.h"
#include "script/SquirrelVMTestSupport.h"

using namespace ScriptTest;

namespace
{
using SquirrelThreadTest = SquirrelVMTest;

// The thread tests use the engine as the base fixture leaves it. The tests on this class need
// Timer and Exports, so they call Initialize before the test body runs.
class SquirrelPreludeTest : public SquirrelVMTest
{
protected:
    SquirrelPreludeTest() { vm.Initialize(); }
};
}

TEST_F(SquirrelThreadTest, ThreadsStartOnTheSecondTickAndAreRemovedOnTheNext)
{
    Run(R"(
        got <- null;
        first <- Thread.Create(function(a, b, c) { got = [a, b, c]; }, 1, "text", print);
        second <- Thread.Create(function() { return 5; });
    )");
    EXPECT_EQ(CallText("return first;"), "i0");
    EXPECT_EQ(CallText("return second;"), "i1");
    EXPECT_TRUE(log.Contains("[SquirrelVM] Created thread (0) for resource testres."));
    EXPECT_EQ(CallText("return Thread.IsAlive(first) && Thread.IsAlive(second);"), "b1");

    // The first tick only takes the new threads into the table. Neither has run, so `got` is still
    // null.
    vm.Tick();
    EXPECT_EQ(CallText("return got;"), "t1");
    vm.Tick();
    // A function that is no data arrives as null.
    EXPECT_EQ(CallText("return got;"), "[0:i1,1:'text',2:t1,]");
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Failed to read unsupported argument type"));
    // The function has returned, but its id stays alive until the next tick removes the thread.
    EXPECT_EQ(CallText("return Thread.IsAlive(first);"), "b1");
    vm.Tick();
    EXPECT_EQ(CallText("return Thread.IsAlive(first) || Thread.IsAlive(second);"), "b0");
    EXPECT_TRUE(log.Contains("[SquirrelVM] Destroying thread (1)."));
    // Ids are not reused: 0 and 1 are gone, and the next thread still gets 2.
    EXPECT_EQ(CallText("return Thread.Create(function() {});"), "i2");
}

TEST_F(SquirrelThreadTest, PauseWaitsAtLeastItsTimeAndZeroMeansTheNextStep)
{
    // Each reading of the clock takes a millisecond, so that the thread's
    // own run below takes its 40 ms of the test's clock.
    clock.SetStep(1);
    Run(R"(
        steps <- 0; before <- 0; after <- 0;
        Thread.Create(function() {
            Thread.Pause(0);
            steps = 1;
            // A pause counts from the end of the thread's own run, however
            // long that took.
            local start = System.GetTime();
            while (System.GetTime() - start < 40) {}
            before = System.GetTime();
            Thread.Pause(100);
            after = System.GetTime();
        });
    )");
    // One tick to join and one to run as far as Pause(0), which comes before `steps` is set.
    Ticks(2);
    EXPECT_EQ(CallText("return steps;"), "i0");
    vm.Tick();
    EXPECT_EQ(CallText("return steps;"), "i1");
    ASSERT_TRUE(TickUntilTrue("after != 0"));
    // Only a lower bound, since the thread wakes on the first tick after it is due. Had the pause
    // counted from the start of the step, the 40 ms loop would have used up part of it and left a
    // gap of about 60.
    EXPECT_GE(std::get<int64_t>(Call("return after - before;").at(0).value), 100);
}

// The pause it returned from is over: the thread goes at its next step, not
// one more pause later.
TEST_F(SquirrelThreadTest, ThreadThatReturnsAfterAPauseIsRemovedOnItsNextStep)
{
    Run(R"(
        done <- false;
        id <- Thread.Create(function() { Thread.Pause(200); done = true; });
    )");
    // Stops right after the tick in which the thread set `done` and returned, so it is still in
    // the table for the next check.
    ASSERT_TRUE(TickUntilTrue("done"));
    EXPECT_EQ(CallText("return Thread.IsAlive(id);"), "b1");
    vm.Tick();
    EXPECT_EQ(CallText("return Thread.IsAlive(id);"), "b0");
    EXPECT_TRUE(log.Contains("[SquirrelVM] Destroying thread (0)."));
}

TEST_F(SquirrelThreadTest, LongPausesSaturateInsteadOfWrapping)
{
    // Cut to 32 bits, 0x100000005 would be a pause of 5 ms, and 3000000000 read as a signed 32-bit
    // number is -1294967296, already over. Either would wake its thread within the 60 ms below.
    // The third thread takes the same path with a float.
    Run(R"(
        woke <- false;
        Thread.Create(function() { Thread.Pause(0x100000005); woke = true; });
        Thread.Create(function() { Thread.Pause(3000000000); woke = true; });
        Thread.Create(function() { Thread.Pause(3000000000.0); woke = true; });
    )");
    TickFor(60);
    EXPECT_EQ(CallText("return woke;"), "b0");
}

TEST_F(SquirrelThreadTest, WaitUntilWakesOnATrueCondition)
{
    Run(R"(
        flag <- 0; woke <- false;
        Thread.Create(function() { Thread.WaitUntil(function() { return flag; }); woke = true; });
    )");
    // The condition returns the integer 0, which Squirrel counts as false, as it does the null set
    // below.
    Ticks(5);
    EXPECT_EQ(CallText("return woke;"), "b0");
    Call("flag = null;");
    Ticks(3);
    EXPECT_EQ(CallText("return woke;"), "b0");
    // The condition need not return a boolean: a string counts as true.
    Call("flag = \"yes\";");
    Ticks(2);
    EXPECT_EQ(CallText("return woke;"), "b1");
}

TEST_F(SquirrelThreadTest, FailingConditionIsThrownAtTheWait)
{
    Run(R"(
        caught <- null;
        Thread.Create(function() {
            try { Thread.WaitUntil(function() { throw "boom"; }); }
            catch (e) { caught = e; }
        });
        Thread.Create(function() {
            try { Thread.WaitUntil(function() { throw 42; }); }
            catch (e) { caught2 <- e; }
        });
    )");
    // `caught2` does not exist until the second thread's catch creates it, and reading a missing
    // slot would raise an error, so the condition looks for its name instead.
    ASSERT_TRUE(TickUntilTrue("caught != null && (\"caught2\" in getroottable())"));
    // A thrown string reaches the catch at the wait unchanged. The 42 is no string, so a fixed
    // text takes its place.
    EXPECT_EQ(CallText("return caught;"), "'boom'");
    EXPECT_EQ(CallText("return caught2;"), "'error in Thread.WaitUntil condition'");
}

TEST_F(SquirrelThreadTest, KilledThreadNeverRunsOn)
{
    Run(R"(
        runs <- 0;
        id <- Thread.Create(function() { while (true) { runs++; Thread.Pause(0); } });
    )");
    // The first tick only lets the thread join, and each of the other three runs the loop once, so
    // `runs` is 3.
    Ticks(4);
    EXPECT_EQ(CallText("return runs;"), "i3");
    Call("Thread.Kill(id);");
    // Kill shows in IsAlive at once, before any tick has removed the thread. An id that was never
    // given out counts as not alive.
    EXPECT_EQ(CallText("return Thread.IsAlive(id) || Thread.IsAlive(99);"), "b0");
    Ticks(3);
    EXPECT_EQ(CallText("return runs;"), "i3");
    EXPECT_TRUE(log.Contains("[SquirrelVM] Killing thread (0)."));
    // A killed id stays dead; Kill with a bool or a float names an integer id.
    Call("Thread.Create(function() { Thread.Pause(100000); }); Thread.Create(function() { Thread.Pause(100000); });");
    Ticks(3);
    // `true` is read as 1 and 2.9 is cut to 2, the ids of the two threads just made, as the killed
    // one had 0.
    Call("Thread.Kill(true); Thread.Kill(2.9);");
    EXPECT_EQ(CallText("return Thread.IsAlive(1) || Thread.IsAlive(2);"), "b0");
}

TEST_F(SquirrelThreadTest, FailingThreadIsLoggedAndRemoved)
{
    Run("id <- Thread.Create(function() { Thread.Pause(0); local broken = null; broken.field = 1; });");
    // Join, run up to Pause(0), then fail on the null. A thread that fails is gone within that
    // same tick, while one that returns stays until the next.
    Ticks(3);
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: AN ERROR HAS OCCURED")) << log.Text();
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: [broken] NULL"));
    EXPECT_EQ(CallText("return Thread.IsAlive(id);"), "b0");
    EXPECT_TRUE(log.Contains("[SquirrelVM] Destroying thread (0)."));
}

TEST_F(SquirrelThreadTest, MisuseRaisesScriptErrors)
{
    EXPECT_EQ(ErrorOf("Thread.Pause(1)"), "'PauseThread must be called from within a thread.'");
    EXPECT_EQ(ErrorOf("Thread.WaitUntil(function() {})"), "'Thread.WaitUntil must be called from within a thread.'");
    // `print` is callable but native, and a thread takes only functions written in script.
    EXPECT_EQ(ErrorOf("Thread.Create(print)"), "'Expected an function value'");
    EXPECT_EQ(ErrorOf("Thread.Create(5)"), "'Expected an function value'");
    // `sort` is native and calls the comparison back, so the native call lies between Pause and
    // the thread's own frame, and Squirrel cannot suspend across it. The error can be caught, and
    // the same thread then goes on to the second misuse.
    Run(R"(
        sortError <- null; waitError <- null;
        Thread.Create(function() {
            try { [2, 1].sort(function(a, b) { Thread.Pause(0); return a <=> b; }); }
            catch (e) { sortError = e; }
            try { Thread.WaitUntil(5); } catch (e) { waitError = e; }
        });
    )");
    // Two ticks are enough because the thread never manages to suspend: both errors arise in its
    // one run.
    Ticks(2);
    EXPECT_EQ(CallText("return sortError;"), "'cannot suspend through native calls/metamethods'");
    EXPECT_EQ(CallText("return waitError;"), "'Expected an function value'");
}

TEST_F(SquirrelThreadTest, ChildThreadsBelongToTheMainEngineAndNativesSeeTheThread)
{
    Run(R"(
        childId <- null; childRan <- false;
        Thread.Create(function() {
            Echo.Where();
            childId = Thread.Create(function() { Thread.Pause(0); childRan = true; });
            Thread.Pause(100000);
        });
    )");
    Ticks(2);
    EXPECT_NE(whereEngine, nullptr);
    // A native called inside a thread is given an engine of the thread's own, not the main one.
    EXPECT_NE(whereEngine, &vm);
    EXPECT_TRUE(log.Contains("[SquirrelThread] Created child thread (1) for resource testres."));
    // Parent and child draw from one run of ids, 0 and then 1, so the main engine can name either
    // of them.
    EXPECT_EQ(CallText("return childId;"), "i1");
    ASSERT_TRUE(TickUntilTrue("childRan"));
    // The parent thread still pauses; killing it from the main engine ends it.
    Call("Thread.Kill(0);");
    vm.Tick();
    EXPECT_EQ(CallText("return Thread.IsAlive(0);"), "b0");
}

TEST_F(SquirrelPreludeTest, PreludeLoadsWithoutErrorsAndDefinesItsGlobals)
{
    // Any line with the engine's tag counts as a failure here, so loading the prelude has to be
    // silent.
    EXPECT_FALSE(log.Contains("[SquirrelVM]")) << log.Text();
    // The five type names are run together: two instances, two tables and a function.
    EXPECT_EQ(CallText("return typeof Exports + typeof exports + typeof Timer + typeof Timer.registry + typeof _now;"),
              "'instanceinstancetabletablefunction'");
    // A value left on the Squirrel stack by loading or by the calls above would show here.
    EXPECT_EQ(sq_gettop(vm.GetState()), 0);
}

TEST_F(SquirrelPreludeTest, TimeoutCallsOnceWithItsArgumentsAndThisThenDies)
{
    Run(R"(
        calls <- [];
        local env = { name = "env" };
        timer <- Timer.SetTimeout.call(env, 50, function(a, b) { calls.append([this.name, a, b]); }, "x", 2);
        Timer.SetTimeout.call(env, 50, function() { calls.append([this.name, vargv.len()]); });
    )");
    EXPECT_EQ(CallText("return Timer.GetState(timer);"), "'running'");
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(timer);"), "i1");
    ASSERT_TRUE(TickUntilTrue("calls.len() == 2"));
    // A wait of its own, because the second call can be noted before the first timer's entry is
    // seen as dead.
    ASSERT_TRUE(TickUntilTrue("Timer.GetState(timer) == \"dead\""));
    // Longer than the 50 ms delay, so a timeout that wrongly repeated would add a third entry to
    // `calls`.
    TickFor(80);
    // A callback without arguments still runs with the this of the call.
    EXPECT_EQ(CallText("return calls;"), "[0:[0:'env',1:'x',2:i2,],1:[0:'env',1:i0,],]");
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(timer);"), "i0");
}

TEST_F(SquirrelPreludeTest, IntervalsBeyondThe32BitRangeSaturate)
{
    // 0x10000000000 is 2 to the power of 40 and its low 32 bits are zero, so cutting it would make
    // an interval of 0 ms that fires at once.
    Run(R"(
        calls <- 0;
        ids <- [0x10000000000, 3000000000.0].map(@(ms) Timer.SetInterval(ms, function() { ::calls++; }));
    )");
    TickFor(60);
    EXPECT_EQ(CallText("return calls;"), "i0");
    // The time left is at most 4294967295, the largest unsigned 32-bit number, although the
    // interval asked for was far longer.
    EXPECT_EQ(CallText("return Timer.GetRemaining(ids[0]) <= 4294967295 && Timer.GetState(ids[1]) == \"running\";"),
              "b1");
}

TEST_F(SquirrelPreludeTest, IntervalCountsDownAndKillStopsIt)
{
    Run(R"(
        count <- 0; seen <- null;
        timer <- Timer.SetInterval(20, function() { count++; if (count == 1) seen = Timer.GetRepeatsLeft(timer); }, 3);
        endless <- 0;
        other <- Timer.SetInterval(10, function() { if (++endless == 2) Timer.Kill(other); });
    )");
    ASSERT_TRUE(TickUntilTrue("count == 3 && endless == 2"));
    // Time for five more turns of the 20 ms timer and ten of the 10 ms one, had either gone on.
    TickFor(100);
    EXPECT_EQ(CallText("return count;"), "i3");
    EXPECT_EQ(CallText("return endless;"), "i2");
    // The count goes down only after the callback returns, so the first of three calls still sees
    // 3.
    EXPECT_EQ(CallText("return seen;"), "i3");
    EXPECT_EQ(CallText("return Timer.IsAlive(timer) || Timer.IsAlive(other);"), "b0");
    Call("Timer.Kill(12345);");
}

TEST_F(SquirrelPreludeTest, FailingCallbackEndsItsThreadButLeavesItsEntry)
{
    Run("timer <- Timer.SetInterval(10, function() { throw \"tick failed\"; }, 5);");
    ASSERT_TRUE(TickUntilTrue("Timer.GetState(timer) == \"dead\""));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: AN ERROR HAS OCCURED [tick failed]"));
    // The throw came before the count went down, so all 5 repeats are still there. The state reads
    // dead because the thread has ended, yet the entry remains until Timer.Kill takes it away, and
    // then the count reads 0.
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(timer);"), "i5");
    Call("Timer.Kill(timer);");
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(timer);"), "i0");
}

// Without a server no resource exists: once GetState is told that one runs,
// the real Resource.Call fails for it, as it fails for a broken export.
TEST_F(SquirrelPreludeTest, FailedExportReportsTheCallersLineFirst)
{
    Run("::Resource.GetState = function(name) { return \"started\"; };");
    EXPECT_FALSE(vm.LoadScript("main.nut", "\nfunction call() {\n    Exports.lib.f(1);\n}\ncall();"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: AN ERROR HAS OCCURED [Resource lib doesn't exist.]")) << log.Text();
    // Keeps the stack lines in the order they were logged, innermost call first, so a prelude
    // frame ahead of the script's own would break the comparison.
    std::vector<std::string> stack;
    std::istringstream lines(log.Text());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("[SquirrelVM] Error: *FUNCTION"))
            stack.push_back(line);
    EXPECT_EQ(stack, (std::vector<std::string>{"[SquirrelVM] Error: *FUNCTION [call()] @main.nut line [3]",
                                               "[SquirrelVM] Error: *FUNCTION [main()] @main.nut line [5]"}));
    EXPECT_FALSE(log.Contains("exports.nut")) << log.Text();
}

// Thread.Kill would cut 0.5 to the id 0: Timer.Kill finds no timer by it,
// nor by a float that no id can be.
TEST_F(SquirrelPreludeTest, KillNamesATimerOnlyByAWholeNumber)
{
    Run("timer <- Timer.SetInterval(10, function() {});");
    // Cut to integers, 0.5 and -0.5 would both name timer 0. The difference has to come out as
    // NaN, from 1e39 overflowing to infinity: a plain 0 would kill the timer. 1e30 is finite but
    // far beyond any integer id.
    for (const char* odd : {"0.5", "-0.5", "(1e39 - 1e39)", "1e39", "-1e39", "1e30"})
        EXPECT_EQ(CallText(std::string("Timer.Kill(") + odd + "); return Timer.GetState(timer);"), "'running'") << odd;
    // A string is refused by its type, even when it spells a valid id.
    EXPECT_EQ(ErrorOf("Timer.Kill(\"0\")"), "'bad argument #1 to 'Timer.Kill' (number expected, got string)'");
    // A float without a fraction is accepted, so 0.0 names timer 0.
    EXPECT_EQ(CallText("Timer.Kill(0.0); return Timer.GetState(timer);"), "'dead'");
}
