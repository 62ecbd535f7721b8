// Script threads of the JavaScript engine: async functions whose pauses and
// waits are promises settled by the tick, kills, errors, and the prelude
// timers built on them.
#include "script/JsVMTestSupport.h"

using namespace ScriptTest;

using JsThreadTest = JsVMTest;

TEST_F(JsThreadTest, PauseContinuesOnAFirstTickAfterItsTimeAndTheThreadEnds)
{
    Run("var log = []; var t0 = System.GetTime();"
        "var first = Thread.Create(async function (a, b) {"
        "  log.push('start ' + a + b);"
        "  await Thread.Pause(100);"
        "  log.push('waited ' + (System.GetTime() - t0 >= 100));"
        "}, 'x', 'y');"
        "var second = Thread.Create(() => {});");
    EXPECT_EQ(CallText("return first * 10 + second"), "i12");
    EXPECT_EQ(CallText("return Thread.IsAlive(first) && log.length === 0"), "b1");
    vm->Tick();
    EXPECT_EQ(CallText("return log.join()"), "'start xy'");
    ASSERT_TRUE(TickUntilTrue("!Thread.IsAlive(first)"));
    EXPECT_EQ(CallText("return log.join()"), "'start xy,waited true'");
    EXPECT_TRUE(log.Contains("[JsVM] Created thread (1) for resource testres."));
    EXPECT_TRUE(log.Contains("[JsVM] Destroying thread (1)."));
    EXPECT_TRUE(log.Contains("[JsVM] Destroying thread (2)."));
}

TEST_F(JsThreadTest, NegativePauseResolvesOnTheNextTickAndWorksOutsideThreads)
{
    Run("var done = false; Thread.Pause(-50).then(() => { done = true; });");
    EXPECT_EQ(CallText("return done"), "b0");
    vm->Tick();
    EXPECT_EQ(CallText("return done"), "b1");
}

// Cut to 32 bits, 3e9 ms would be negative (due at once), 2^32 + 5 five
// milliseconds, 1e300 and Infinity no pause at all, and -3e9 a pause of two
// weeks: long pauses saturate at 2^32 - 1 ms, negative ones are due at once.
TEST_F(JsThreadTest, PausesBeyondThe32BitRangeSaturateInsteadOfWrapping)
{
    Run("var woke = [];"
        "for (const ms of [3e9, 2 ** 32 + 5, 2 ** 40, 1e300, Infinity, -3e9, -Infinity, NaN])"
        "  Thread.Pause(ms).then(() => woke.push(String(ms)));");
    TickUntil([] { return false; }, 60);
    EXPECT_EQ(CallText("return woke.join()"), "'-3000000000,-Infinity,NaN'");
}

TEST_F(JsThreadTest, KilledThreadNeverGoesOnPastItsAwait)
{
    Run("var after = false;"
        "var victim = Thread.Create(async () => { await Thread.Pause(20); after = true; });");
    vm->Tick();
    EXPECT_EQ(CallText("Thread.Kill(victim); return Thread.IsAlive(victim)"), "b0");
    EXPECT_TRUE(log.Contains("[JsVM] Killing thread (1)."));
    vm->Tick();
    EXPECT_TRUE(log.Contains("[JsVM] Destroying thread (1)."));
    // Well past the pause's end.
    clock.Advance(40);
    Ticks(3);
    EXPECT_EQ(CallText("return after"), "b0");

    // A thread that kills itself stops at its next await.
    Run("var before = false; var self = Thread.Create(async () => {"
        "  Thread.Kill(self); before = true; await Thread.Pause(0); after = true; });");
    Ticks(3);
    EXPECT_EQ(CallText("return before && !after && !Thread.IsAlive(self)"), "b1");
}

// Waits are looked up by id in a list kept in creation order; a kill removes
// them from it at once, and settled ones leave it at the end of the step.
TEST_F(JsThreadTest, WaitsSettleInCreationOrderAroundKillsAndWaitsMadeDuringTheStep)
{
    Run("var order = []; var ids = [];"
        "for (let i = 0; i < 5; ++i) ids.push(Thread.Create(async () => { await Thread.Pause(0); order.push(i); }));");
    vm->Tick();  // the threads start and make their waits
    Run("Thread.Kill(ids[0]);");
    vm->Tick();
    EXPECT_EQ(CallText("return order.join()"), "'1,2,3,4'");

    // Inside one step: the first kills a thread whose wait is due in the same
    // step, the second makes a wait that is due at once but settles on the
    // next step only.
    Run("order = []; ids = [];"
        "for (let i = 0; i < 4; ++i) ids.push(Thread.Create(async () => {"
        "  await Thread.Pause(0); order.push(i);"
        "  if (i === 0) Thread.Kill(ids[2]);"
        "  if (i === 1) { await Thread.Pause(-5); order.push('again'); } }));");
    vm->Tick();
    vm->Tick();
    EXPECT_EQ(CallText("return order.join()"), "'0,1,3'");
    vm->Tick();
    EXPECT_EQ(CallText("return order.join() + ' ' + Thread.IsAlive(ids[2])"), "'0,1,3,again false'");

    // A condition that kills its own thread takes its wait with it: the wait
    // is not resolved, although the condition held.
    Run("var resumed = false;"
        "var self = Thread.Create(async () => {"
        "  await Thread.WaitUntil(() => { Thread.Kill(self); return true; }); resumed = true; });");
    Ticks(4);
    EXPECT_EQ(CallText("return resumed || Thread.IsAlive(self)"), "b0");
    EXPECT_FALSE(log.Contains("Error")) << log.Text();
}

TEST_F(JsThreadTest, WaitUntilResolvesOnTheTickItsConditionHoldsOrRejectsWithItsError)
{
    Run("var calls = 0, resumed = -1, caught = '';"
        "Thread.Create(async () => { await Thread.WaitUntil(() => ++calls >= 3); resumed = calls; });"
        "Thread.Create(async () => {"
        "  try { await Thread.WaitUntil(() => { throw new Error('condition broke'); }); }"
        "  catch (e) { caught = e.message; } });");
    vm->Tick();  // the threads start and make their waits
    vm->Tick();
    vm->Tick();
    EXPECT_EQ(CallText("return resumed"), "i-1");
    vm->Tick();
    EXPECT_EQ(CallText("return resumed + ' ' + caught"), "'3 condition broke'");
    Ticks(2);
    EXPECT_EQ(CallText("return calls"), "i3");
}

// The engine resumes an awaiting function with one handler object of its own
// that it keeps from one await to the next: values, rejections, thenables
// and the order of every job against plain promise reactions must come out
// as the language defines them.
TEST_F(JsThreadTest, AwaitsResumeWithTheirValuesAndErrorsInTheLanguagesJobOrder)
{
    Run("var order = [];"
        "async function a() {"
        "  order.push('a1'); order.push('a2 ' + await 5); await Promise.resolve(); order.push('a3');"
        "  try { await { then(_, reject) { reject(new Error('no')); } }; }"
        "  catch (e) { order.push('a caught ' + e.message); }"
        "  let sum = 0; for (let i = 0; i < 100; ++i) sum += await i; order.push('a sum ' + sum);"
        "  order.push('a thenable ' + await { then(resolve) { resolve(7); } }); return 'a done'; }"
        "async function b(shared) {"
        "  order.push('b1'); try { await shared; } catch (e) { order.push('b caught ' + e); }"
        "  order.push('b2'); throw new Error('b broke'); }"
        "async function c(shared) { try { await shared; } catch (e) { order.push('c caught ' + e); } }"
        "var fail; var shared = new Promise((_, reject) => { fail = reject; });"
        "a().then((v) => order.push(v));"
        "b(shared).catch((e) => order.push('b rejected ' + e.message));"
        "c(shared);"
        "Promise.resolve().then(() => { order.push('then1'); fail('x'); }).then(() => order.push('then2'));"
        "order.push('sync');");
    EXPECT_EQ(CallText("return order.join()"),
              "'a1,b1,sync,a2 5,then1,a3,b caught x,b2,c caught x,then2,b rejected b broke,a caught no,"
              "a sum 4950,a thenable 7,a done'");
    EXPECT_FALSE(log.Contains("Error")) << log.Text();
}

TEST_F(JsThreadTest, FailingThreadsAreLoggedWithTheirStackAndRemoved)
{
    Run("Thread.Create(function plain() { throw new Error('plain broke'); });"
        "Thread.Create(async function later() { await Thread.Pause(0); throw new Error('async broke'); });");
    Ticks(3);
    EXPECT_TRUE(log.Contains("[JsVM] Error in thread (1) in resource testres:\n\tError: plain broke\n    at plain"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[JsVM] Error in thread (2) in resource testres:\n\tError: async broke\n    at later"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[JsVM] Destroying thread (1)."));
    EXPECT_TRUE(log.Contains("[JsVM] Destroying thread (2)."));
}

TEST_F(JsThreadTest, ThreadMadeByAThreadStartsOnTheNextTick)
{
    Run("var order = [];"
        "Thread.Create(() => { order.push('parent'); Thread.Create(() => order.push('child')); });");
    vm->Tick();
    EXPECT_EQ(CallText("return order.join()"), "'parent'");
    vm->Tick();
    EXPECT_EQ(CallText("return order.join()"), "'parent,child'");
}

TEST_F(JsThreadTest, EngineWithLiveThreadsAndWaitsFreesEverything)
{
    // The fixture's engine is freed with its runtime's leak check on.
    Run("Thread.Create(async (o) => { await Thread.WaitUntil(() => false); }, {big: [1, 2, 3]});"
        "Thread.Create(async () => { await Thread.Pause(100000); });"
        "Thread.Create(() => {});"
        "Promise.reject(new Error('left'));");
    Ticks(2);
    EXPECT_EQ(CallText("return Thread.IsAlive(1) && Thread.IsAlive(2)"), "b1");
}

TEST_F(JsThreadTest, PreludeTimersRunOnThreads)
{
    vm->Initialize();
    Run("var fired = [];"
        "Timer.SetInterval(10, (tag) => fired.push(tag), 3, 'i');"
        "Timer.SetTimeout(20, () => fired.push('t'));"
        "var cancelled = Timer.SetTimeout(30, () => fired.push('cancelled'));"
        "Timer.Kill(cancelled);");
    ASSERT_TRUE(TickUntilTrue("fired.filter((f) => f === 'i').length === 3 && fired.includes('t')"));
    Ticks(20);
    EXPECT_EQ(CallText("return fired.includes('cancelled') || Timer.IsAlive(1)"), "b0");
}

// An async callback that its thread did not await goes on after the thread
// has finished and been removed: every await of it settles. One whose thread
// is killed while it waits stops with the thread.
TEST_F(JsThreadTest, CodeAThreadLeftRunningAwaitsAfterTheThreadHasFinished)
{
    vm->Initialize();
    Run("var steps = []; var release = false;"
        "async function leftBehind(tag) {"
        "  await Thread.Pause(1); await Thread.Pause(1);"
        "  await Thread.WaitUntil(() => release); steps.push(tag);"
        "}"
        "Timer.SetTimeout(1, () => leftBehind('timeout'));"
        "Thread.Create(() => { leftBehind('thread'); });"
        "var killed = Thread.Create(async () => { leftBehind('killed'); await Thread.Pause(100000); });");
    ASSERT_TRUE(TickUntilTrue("!Thread.IsAlive(1) && !Thread.IsAlive(2)"));
    EXPECT_EQ(CallText("Thread.Kill(killed); release = true; return Thread.IsAlive(killed)"), "b0");
    ASSERT_TRUE(TickUntilTrue("steps.length === 2")) << CallText("return steps.join()");
    Ticks(3);
    EXPECT_EQ(CallText("return steps.sort().join()"), "'thread,timeout'");
}
