// Lua script threads on a real engine: creation and ids, pauses, waits, kills,
// failures, to-be-closed variables, and the engine natives see inside a thread.
#include "script/EchoNatives.h"
#include "script/LuaThreadTestSupport.h"

using namespace ScriptTest;

namespace
{
// Cases append the message they expect, wrapping this in a std::string first since two C strings
// cannot be added.
const char* ThreadError = "[LuaVM] Error in thread (resource testres): ";

using LuaThreadTest = LuaTickTest;
}

TEST_F(LuaThreadTest, TopLevelThreadsStartOnTheSecondTickAndIdsAreNeverReused)
{
    // The first thread gets a nil between its two numbers: c must still arrive as the third
    // argument, so that sum is 2 + 3 = 5.
    Run(R"(
        first = Thread.Create(function(a, b, c) sum = a + c; hole = b end, 2, nil, 3)
        second = Thread.Create(function() return 1, 2, 3 end)
    )");
    EXPECT_EQ(CallText("return first"), "i0");
    EXPECT_EQ(CallText("return second"), "i1");
    EXPECT_TRUE(log.Contains("[LuaVM] Created thread (0) for resource testres."));
    // A thread counts as alive from its creation, before its first step.
    EXPECT_EQ(CallText("return Thread.IsAlive(first) and Thread.IsAlive(second)"), "b1");

    // The first tick does not start the threads yet, so sum is still nil, which CallText shows as
    // "t1".
    vm.Tick();
    EXPECT_EQ(CallText("return sum"), "t1");
    vm.Tick();
    EXPECT_EQ(CallText("return sum"), "i5");
    EXPECT_EQ(CallText("return hole == nil"), "b1");
    // Both returned on their first step and were removed in it.
    EXPECT_EQ(CallText("return Thread.IsAlive(first) or Thread.IsAlive(second)"), "b0");
    EXPECT_TRUE(log.Contains("[LuaVM] Destroying thread (1)."));
    // Ids 0 and 1 are free again by now, yet the next thread gets 2. A native function such as
    // print will do as a thread's function too.
    EXPECT_EQ(CallText("return Thread.Create(print)"), "i2");
}

TEST_F(LuaThreadTest, PauseWaitsAtLeastItsTimeAndZeroMeansTheNextTick)
{
    // The second thread pauses for 0, then -5, then 0 ms. A negative pause counts like zero, so
    // steps goes up by one with each tick, while the first thread waits for its 100 ms.
    Run(R"(
        Thread.Create(function()
            before = System.GetTime()
            Thread.Pause(100)
            after = System.GetTime()
        end)
        steps = 0
        Thread.Create(function()
            for i = 1, 3 do
                steps = i
                Thread.Pause(i == 2 and -5 or 0)
            end
        end)
    )");
    Ticks(2);
    EXPECT_EQ(CallText("return steps"), "i1");
    vm.Tick();
    EXPECT_EQ(CallText("return steps"), "i2");
    vm.Tick();
    EXPECT_EQ(CallText("return steps"), "i3");
    ASSERT_TRUE(TickUntilTrue("after ~= nil")) << log.Text();
    // The pause is a minimum: the thread resumes on a tick, which may come later than the time
    // asked for.
    EXPECT_EQ(CallText("return after - before >= 100"), "b1");
}

TEST_F(LuaThreadTest, PauseBeyondThe32BitRangeSaturatesInsteadOfWrapping)
{
    // Cut to 32 bits, 3e9 would be negative (due at once), 2^32 + 5 five
    // milliseconds and -3e9 a pause of two weeks.
    Run(R"(
        steps = {}
        for i, ms in ipairs({3e9, (1 << 32) + 5, 1 << 40, math.maxinteger, -3e9, math.mininteger}) do
            steps[i] = 0
            Thread.Create(function()
                steps[i] = 1
                Thread.Pause(ms)
                steps[i] = 2
            end)
        end
    )");
    // 60 ms are long enough for a pause wrongly cut to 5 ms to end and set its step to 2.
    TickFor(60);
    // A 1 is a thread still in its pause and a 2 one that went on: the four huge pauses hold, the
    // two negative ones end like zero.
    EXPECT_EQ(CallText("return table.concat(steps, ' ')"), "'1 1 1 1 2 2'") << log.Text();
}

TEST_F(LuaThreadTest, WaitUntilResumesOnTheFirstTickTheConditionHolds)
{
    // The results are packed to tell no result from a nil one: only the first gives n = 0.
    Run(R"(
        checks = 0
        ready = false
        Thread.Create(function()
            local result = table.pack(Thread.WaitUntil(function() checks = checks + 1 return ready end))
            done = result.n
        end)
    )");
    // The thread starts and waits on the second tick; each later tick checks.
    Ticks(5);
    // Ticks 3, 4 and 5 made one check each; the tick in which the wait began made none.
    EXPECT_EQ(CallText("return checks"), "i3");
    EXPECT_EQ(CallText("return done"), "t1");
    // The condition need not return true itself: any value that Lua takes as true ends the wait.
    Call("ready = 1");
    vm.Tick();
    EXPECT_EQ(CallText("return done"), "i0");
    // The fourth check and the resume happened in the same tick, with no further check after it.
    EXPECT_EQ(CallText("return checks"), "i4");
}

TEST_F(LuaThreadTest, FailingConditionFailsTheThreadAtItsWait)
{
    // The condition's error is raised inside the thread, at the wait, so the script can catch the
    // first one with pcall. The second is left uncaught and ends the thread.
    Run(R"(
        Thread.Create(function()
            local ok, err = pcall(Thread.WaitUntil, function() error('no', 0) end)
            caught = err
            Thread.WaitUntil(function() error({}) end)
            after = true
        end)
    )");
    // The third tick makes the first check. It fails, pcall returns, and the thread goes straight
    // on into its second wait, which is checked a tick later.
    Ticks(3);
    EXPECT_EQ(CallText("return caught"), "'no'");
    vm.Tick();
    // The error value is a table without text, so a fixed message stands in for it.
    EXPECT_EQ(log.Count(std::string(ThreadError) + "error in Thread.WaitUntil condition"), 1u) << log.Text();
    EXPECT_EQ(CallText("return after == nil and Thread.IsAlive(0)"), "b0");
    EXPECT_TRUE(log.Contains("[LuaVM] Destroying thread (0)."));
}

TEST_F(LuaThreadTest, KilledThreadNeverRunsOnAndClosesItsVariables)
{
    // One thread is killed from outside while it pauses, the other kills itself while it runs.
    // Only the first holds a variable to be closed, so closed must end at 1.
    Run(R"(
        closed = 0
        local function closer() return setmetatable({}, {__close = function() closed = closed + 1 end}) end
        paused = Thread.Create(function()
            local guard <close> = closer()
            Thread.Pause(100000)
            resumed = true
        end)
        self = Thread.Create(function()
            Thread.Kill(self)
            aliveAfterOwnKill = Thread.IsAlive(self)
            ranOn = true
            Thread.Pause(0)
            resumed = true
        end)
    )");
    // Both threads take their first step in the second tick. Killing itself does not stop a thread
    // on the spot: it runs on to its next pause, though IsAlive already denies it.
    Ticks(2);
    EXPECT_EQ(CallText("return ranOn and aliveAfterOwnKill == false"), "b1");
    // An id that no thread has is ignored without an error.
    Call("Thread.Kill(paused) Thread.Kill(12345)");
    EXPECT_EQ(CallText("return Thread.IsAlive(paused) or Thread.IsAlive(12345)"), "b0");
    // Kill only marks the thread. Its variables are closed in the next tick, so a script must not
    // count on __close having run when Kill returns.
    EXPECT_EQ(CallText("return closed"), "i0");
    vm.Tick();
    EXPECT_TRUE(log.Contains("[LuaVM] Killing thread (0)."));
    EXPECT_TRUE(log.Contains("[LuaVM] Killing thread (1)."));
    EXPECT_EQ(CallText("return closed"), "i1");
    // The second thread's pause of 0 ms would have ended on the very next tick, so these extra
    // ticks show that a killed thread is not resumed.
    Ticks(3);
    EXPECT_EQ(CallText("return resumed"), "t1");
}

TEST_F(LuaThreadTest, FailingThreadIsLoggedClosedAndRemoved)
{
    Run(R"(
        closed = 0
        Thread.Create(function()
            local guard <close> = setmetatable({}, {__close = function() closed = closed + 1 end})
            Thread.Pause(0)
            error('boom')
        end)
        Thread.Create(function() error({}) end)
        Thread.Create(function()
            local guard <close> = setmetatable({}, {__close = function() error('in close', 0) end})
            Thread.Pause(100000)
        end)
    )");
    // The first thread starts on tick 2 and fails after its pause on tick 3.
    Ticks(3);
    EXPECT_EQ(log.Count(std::string(ThreadError) + "main.lua:6: boom"), 1u) << log.Text();
    // An error value that is no text leaves the text empty.
    EXPECT_EQ(log.Count(std::string(ThreadError) + "\n"), 1u);
    // A failing thread closes its variables just as a killed one does.
    EXPECT_EQ(CallText("return closed"), "i1");
    EXPECT_EQ(CallText("return Thread.IsAlive(0) or Thread.IsAlive(1)"), "b0");

    // This thread would pause for 100 seconds, so only the kill can make its __close run. The
    // error raised there is logged like any other thread error.
    Call("Thread.Kill(2)");
    vm.Tick();
    EXPECT_EQ(log.Count(std::string(ThreadError) + "in close"), 1u) << log.Text();
}

TEST_F(LuaThreadTest, ThreadsStepInCreationOrderAndKillsTakeEffectInOrder)
{
    // Each thread adds its letter when it is stepped, so the string records who ran and in what
    // order. The first function names b before it is set, which works because threads start only
    // after the whole chunk has run.
    Run(R"(
        order = ''
        a = Thread.Create(function() while true do order = order .. 'a' Thread.Kill(b) Thread.Pause(0) end end)
        b = Thread.Create(function() while true do order = order .. 'b' Thread.Pause(0) end end)
        c = Thread.Create(function() while true do order = order .. 'c' Thread.Kill(a) Thread.Pause(0) end end)
    )");
    // b is killed by a thread stepped before it: gone in the same tick; a is
    // killed by one stepped after it: it runs once more and goes in the next.
    Ticks(2);
    // In this tick a runs and kills b, b is passed over, and c runs and kills a, which has had its
    // step already.
    EXPECT_EQ(CallText("return order"), "'ac'");
    vm.Tick();
    // Only c is left to add a letter. It kills a once more, which does no harm.
    EXPECT_EQ(CallText("return order"), "'acc'");
}

TEST_F(LuaThreadTest, ChildThreadsBelongToTheMainEngineAndNativesSeeTheThread)
{
    Run(R"(
        Thread.Create(function()
            Echo.Where()
            Console.Log('from thread')
            child = Thread.Create(function(n) childArg = n end, 7)
        end)
    )");
    // The outer thread runs on the second tick and returns in the same step, so its child has to
    // live on without it.
    Ticks(2);
    EXPECT_TRUE(log.Contains("[LuaThread] Created child thread (1) for resource testres."));
    EXPECT_TRUE(log.Contains("[Script] testres: from thread")) << log.Text();
    ASSERT_NE(whereEngine, nullptr);
    // The native was handed the thread's own engine object, not the main one, but under the same
    // resource name. The pointer is only compared and not followed, because that thread has
    // already returned.
    EXPECT_NE(whereEngine, &vm);
    EXPECT_EQ(whereName, "testres");
    // The main engine knows the child by its id, although a thread created it.
    EXPECT_EQ(CallText("return Thread.IsAlive(child)"), "b1");
    // A child made during a tick takes its first step on the next one.
    vm.Tick();
    EXPECT_EQ(CallText("return childArg"), "i7");
}

TEST_F(LuaThreadTest, ManyArgumentsFitOnTheNewThread)
{
    // 500 values are far more than the 20 free stack slots that Lua guarantees a C function, so
    // the new thread's stack must be grown before they are moved.
    Run(R"(
        local values = {}
        for i = 1, 500 do values[i] = i end
        Thread.Create(function(...) count, last = select('#', ...), select(500, ...) end, table.unpack(values))
    )");
    Ticks(2);
    EXPECT_EQ(CallText("return count"), "i500");
    // select(500, ...) yields the last argument, so both the count and the final value are known
    // to have arrived.
    EXPECT_EQ(CallText("return last"), "i500");
}

TEST_F(LuaThreadTest, MisuseRaisesScriptErrors)
{
    const struct
    {
        const char* call;
        // The message as CallText shows it, with the quotes it puts around a string.
        const char* error;
    } cases[] = {
        {"Thread.Pause(10)", "'main.lua:1: Thread.Pause must be called from within a thread.'"},
        {"Thread.WaitUntil(print)", "'main.lua:1: Thread.WaitUntil must be called from within a thread.'"},
        {"Thread.Create(5)", "'main.lua:1: bad argument #1 to 'Create' (function expected, got number)'"},
        {"Thread.Kill('x')", "'main.lua:1: bad argument #1 to 'Kill' (number expected, got string)'"},
        {"Thread.IsAlive()", "'main.lua:1: bad argument #1 to 'IsAlive' (number expected, got no value)'"},
        {"Thread.Pause('soon')", "'main.lua:1: bad argument #1 to 'Pause' (number expected, got string)'"},
    };
    // Each call is wrapped in a Lua function, which gives the error a script line to name:
    // main.lua:1.
    for (const auto& c : cases)
        EXPECT_EQ(CallText(std::string("local ok, err = pcall(function() ") + c.call + " end) return err"), c.error)
            << c.call;

    // These two errors can only be met inside a thread, where waiting and pausing are otherwise
    // allowed.
    Run(R"(
        Thread.Create(function()
            local ok, err = pcall(Thread.WaitUntil, 1)
            waitError = err
            ok, err = pcall(table.sort, {1, 2}, function() Thread.Pause(0) return true end)
            sortError = err
        end)
    )");
    Ticks(2);
    // pcall calls the native directly, with no Lua function in between, so the message has neither
    // a script line nor a name for the function.
    EXPECT_EQ(CallText("return waitError"), "'bad argument #1 to '?' (function expected, got number)'");
    // Thread.Pause has to yield, but here table.sort, a C function that cannot be resumed
    // half-way, lies between it and the thread.
    EXPECT_EQ(CallText("return sortError"), "'attempt to yield across a C-call boundary'");
}

