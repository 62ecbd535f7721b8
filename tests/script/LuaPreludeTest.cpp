// The Lua prelude scripts on a real engine: they load cleanly, and Timer runs
// its timers on script threads as the ticks go by.
#include "script/LuaThreadTestSupport.h"
#include "script/prelude/PreludeScripts.h"

using namespace ScriptTest;

namespace
{
class LuaPreludeTest : public LuaTickTest
{
protected:
    // Timer and Exports come from the prelude, so the engine is initialized here, before any
    // case's script uses them.
    LuaPreludeTest() { vm.Initialize(); }
};
}

TEST_F(LuaPreludeTest, PreludeLoadsWithoutErrorsAndDefinesItsGlobals)
{
    // Anything the engine logged under its own prefix while the constructor ran fails the case
    // here.
    EXPECT_FALSE(log.Contains("[LuaVM]")) << log.Text();
    EXPECT_EQ(CallText("return type(Exports) == 'table' and type(exports) == 'table' and type(Timer) == 'table'"),
              "b1");
    // The registry can be reached as a field of Timer, while the name Now must not leak into the
    // globals that resource scripts share.
    EXPECT_EQ(CallText("return type(Timer._registry) == 'table' and Now == nil"), "b1");
    // Neither the initialization nor the calls above may leave a value on the Lua stack.
    EXPECT_EQ(lua_gettop(vm.GetState()), 0);
}

// No engine is needed here, as the case only reads the list of scripts, so it does without the
// fixture.
TEST(PreludeScriptsTest, EveryEngineHasItsExportsScriptThenItsTimerScript)
{
    std::vector<std::string> names;
    for (const PreludeScript& script : GetPreludeScripts())
    {
        // Type and name are joined into one string, such as "0 timer.lua", so that a single
        // comparison checks both of them and the order too.
        names.push_back(std::to_string(script.scriptType) + " " + script.name);
        EXPECT_GT(script.text.size(), 100u) << script.name;
        // A zero byte inside the text would cut it short wherever it is read as a C string.
        EXPECT_EQ(script.text.find('\0'), std::string_view::npos) << script.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"0 exports.lua", "0 timer.lua", "1 exports.nut", "1 timer.nut",
                                               "2 exports.js", "2 timer.js"}));
}

TEST_F(LuaPreludeTest, TimeoutCallsOnceAfterItsDelayWithItsArguments)
{
    // The callback runs in a later tick, so it leaves what it saw in globals for the checks to
    // read. The nil in the middle is why table.pack is used: its field n still counts three
    // arguments.
    Run(R"(
        calls = 0
        set = System.GetTime()
        id = Timer.SetTimeout(100, function(...)
            calls = calls + 1
            elapsed = System.GetTime() - set
            args = table.pack(...)
        end, 'a', nil, 3)
    )");
    EXPECT_EQ(CallText("return id"), "i0");
    EXPECT_EQ(CallText("return Timer.GetState(id) == 'running' and Timer.IsAlive(id)"), "b1");
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(id)"), "i1");
    // The clock runs on between setting the timer and this call, so the check allows a range
    // instead of expecting exactly 100.
    EXPECT_EQ(CallText("local r = Timer.GetRemaining(id) return r > 50 and r <= 100"), "b1");

    // The assertion ends the case if the callback did not run, as elapsed and args would still be
    // nil below.
    ASSERT_TRUE(TickUntilTrue("calls > 0")) << log.Text();
    // Only the lower bound is checked, because a tick may come late.
    EXPECT_EQ(CallText("return elapsed >= 100"), "b1");
    EXPECT_EQ(CallText("return args.n == 3 and args[1] == 'a' and args[2] == nil and args[3] == 3"), "b1");
    // These 150 ms are longer than the delay of 100 ms, so a timeout that wrongly repeated would
    // be seen in the count.
    TickFor(150);
    EXPECT_EQ(CallText("return calls"), "i1");
    EXPECT_EQ(CallText("return Timer.GetState(id)"), "'dead'");
    // The id of a finished timer still gets plain answers, not errors: false here, and zero for
    // the repeats and the time left.
    EXPECT_EQ(CallText("return Timer.IsAlive(id)"), "b0");
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(id)"), "i0");
    EXPECT_EQ(CallText("return Timer.GetRemaining(id)"), "i0");
}

TEST_F(LuaPreludeTest, IntervalCallsItsCountAndCountsDown)
{
    Run(R"(
        calls = 0
        id = Timer.SetInterval(20, function() calls = calls + 1 end, 3)
    )");
    ASSERT_TRUE(TickUntilTrue("calls == 1")) << log.Text();
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(id)"), "i2");
    ASSERT_TRUE(TickUntilTrue("calls == 3"));
    // Four more intervals of 20 ms go by, time enough for a fourth call to show.
    TickFor(80);
    EXPECT_EQ(CallText("return calls"), "i3");
    EXPECT_EQ(CallText("return Timer.GetState(id)"), "'dead'");
}

TEST_F(LuaPreludeTest, IntervalsBeyondThe32BitRangeSaturate)
{
    // Even an interval too large for an integer waits as long as a pause can.
    Run(R"(
        calls, ids = 0, {}
        for i, ms in ipairs({3e9, (1 << 32) + 5, 1e300, math.huge}) do
            ids[i] = Timer.SetInterval(ms, function() calls = calls + 1 end)
        end
    )");
    // A wait of 2^32 + 5 ms cut to 32 bits would be 5 ms, so it would end well within these 60 ms
    // and raise the count.
    TickFor(60);
    EXPECT_EQ(CallText("return calls"), "i0") << log.Text();
    EXPECT_FALSE(log.Contains("[LuaVM] Error in thread")) << log.Text();
    // 3e9 still fits an unsigned 32-bit number, so it is kept as it is and not lowered to the
    // limit.
    EXPECT_EQ(CallText("local r = Timer.GetRemaining(ids[1]) return r > 2.9e9 and r <= 3e9"), "b1");
    // Infinity is held at 2^32 - 1 = 4294967295 ms. The "and" hands on the state only if the bound
    // holds, so one string checks both.
    EXPECT_EQ(CallText("return Timer.GetRemaining(ids[4]) <= 4294967295 and Timer.GetState(ids[4])"), "'running'");
}

TEST_F(LuaPreludeTest, KillStopsATimerFromOutsideAndFromItsOwnCallback)
{
    // One timer kills itself in its second call, the other is killed before it ever ran. The id
    // 9999 belongs to no timer, and killing it must not raise an error.
    Run(R"(
        endless, never = 0, 0
        endlessId = Timer.SetInterval(10, function()
            endless = endless + 1
            if endless == 2 then Timer.Kill(endlessId) end
        end)
        neverId = Timer.SetTimeout(30, function() never = never + 1 end)
        Timer.Kill(neverId)
        Timer.Kill(9999)
    )");
    // An interval without a count reports zero repeats left even while it runs, so zero alone does
    // not mean that a timer is dead.
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(endlessId)"), "i0");
    // No tick has passed yet: Kill changes the state at once.
    EXPECT_EQ(CallText("return Timer.GetState(neverId)"), "'dead'");
    ASSERT_TRUE(TickUntilTrue("endless == 2")) << log.Text();
    // 100 ms cover ten more intervals of the first timer and the whole delay of the second.
    TickFor(100);
    EXPECT_EQ(CallText("return endless"), "i2");
    EXPECT_EQ(CallText("return never"), "i0");
    EXPECT_EQ(CallText("return Timer.GetState(endlessId)"), "'dead'");
}

TEST_F(LuaPreludeTest, FailingCallbackEndsItsThreadButLeavesItsEntry)
{
    // Level 0 keeps the position out of the message, so the log line can be matched as a whole.
    // The first call already fails, so the count of 3 is not lowered.
    Run(R"(
        id = Timer.SetInterval(10, function() error('callback broke', 0) end, 3)
    )");
    ASSERT_TRUE(TickUntil([&] { return log.Contains("[LuaVM] Error in thread (resource testres): callback broke"); }))
        << log.Text();
    vm.Tick();
    EXPECT_EQ(CallText("return Timer.GetState(id)"), "'dead'");
    EXPECT_EQ(CallText("return Timer.IsAlive(id)"), "b0");
    // The stale entry answers until Kill removes it.
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(id)"), "i3");
    Call("Timer.Kill(id)");
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(id)"), "i0");
}

// Without a server no resource exists: once GetState is told that one runs,
// the real Resource.Call fails for it, as it fails for a broken export.
TEST_F(LuaPreludeTest, FailedExportRaisesItsErrorAtTheCallersLine)
{
    // The call has to stand on the third line, which the expected error names. Its result goes
    // through a local because "return Exports.lib:f(1)" would be a tail call, which drops the
    // caller's frame and with it the line to report.
    Run("Resource.GetState = function() return 'started' end\n"
        "failure = select(2, pcall(function()\n"
        "    local answer = Exports.lib:f(1)\n"
        "    return answer\n"
        "end))\n");
    EXPECT_EQ(CallText("return failure"), "'main.lua:3: Resource lib doesn't exist.'");
    EXPECT_FALSE(vm.LoadScript("main.lua", "\nExports.lib:f()")) << log.Text();
    EXPECT_TRUE(log.Contains("[LuaVM] Error loading script main.lua in resource testres: main.lua:2: Resource lib "
                             "doesn't exist."))
        << log.Text();
    // An export's results pass through whole, nils included.
    EXPECT_EQ(CallText("Resource.Call = function(r, f, args) return r, nil, f, #args end "
                       "local n = select('#', Exports.lib:f(1, 2)) "
                       "local r, none, f, count = Exports.lib:f(1, 2) "
                       "return n .. r .. tostring(none) .. f .. count"),
              "'4libnilf2'");
}

// Thread.IsAlive would refuse these; Timer.Kill finds no timer by them.
TEST_F(LuaPreludeTest, KillNamesATimerOnlyByAWholeNumber)
{
    Run("id = Timer.SetInterval(10, function() end)");
    // Cut to an integer, 0.5 and -0.5 would both become 0, the id of the running timer, and kill
    // it. The others have no integer value at all.
    for (const char* odd : {"0.5", "-0.5", "0/0", "math.huge", "-math.huge", "1e300"})
        EXPECT_EQ(CallText(std::string("Timer.Kill(") + odd + ") return Timer.GetState(id)"), "'running'") << odd;
    // The error carries the position of the script's own line, not one inside the prelude.
    EXPECT_EQ(CallText("return select(2, pcall(function() Timer.Kill(nil) end))"),
              "'main.lua:1: bad argument #1 to 'Timer.Kill' (number expected, got nil)'");
    // 0.0 is a float but equals the whole number 0, so it does name the timer.
    EXPECT_EQ(CallText("Timer.Kill(0.0) return Timer.GetState(id)"), "'dead'");
    EXPECT_FALSE(log.Contains("timer.lua")) << log.Text();
}
