// The JavaScript prelude scripts on a real engine: timers that kill and make
// timers from their callbacks, and Exports' proxies and functions. There is
// no server, so every resource is unknown unless the script says otherwise.
#include "script/JsVMTestSupport.h"

using namespace ScriptTest;

namespace
{
// The base fixture leaves the prelude out, as tests on plain JsVMTest that use Timer call
// Initialize themselves. Doing it in the constructor puts Timer and Exports in place before any
// test body runs.
class JsPreludeTest : public JsVMTest
{
protected:
    JsPreludeTest() { vm->Initialize(); }
};

// The closing parenthesis is part of the text, so a search for r2 does not also match r20 or
// r2000.
std::string NotRunning(const std::string& name)
{
    return "[Script] testres: Exports: Call to non-running server resource (" + name + ").";
}
}

TEST_F(JsPreludeTest, TimersKilledOrMadeByCallbacksStopOrStartAsTold)
{
    // Ids are handed out from 1 in order of creation: a to d are 1 to 4, and the interval made
    // inside d's callback gets 5. The last argument of SetInterval before the callback's own is
    // the number of repeats; a and b give none and go on until killed.
    Run("var fired = {a: 0, b: 0, c: 0, d: 0, made: 0}, got = null, made = 0;"
        "const a = Timer.SetInterval(0, () => { fired.a++; Timer.Kill(b); });"
        "const b = Timer.SetInterval(0, () => { fired.b++; });"
        "const c = Timer.SetInterval(0, () => { fired.c++; if (fired.c === 2) Timer.Kill(c); }, 5);"
        "const d = Timer.SetTimeout(0, (x, y) => {"
        "  fired.d++; got = [x, y]; made = Timer.SetInterval(0, () => fired.made++, 2); }, 'x', 2);");
    // The first tick only starts the timers' threads, so eight ticks let a fire seven times. c
    // asked for five repeats but kills itself on its second, and made runs out of its two.
    Ticks(8);
    // b was due on the same tick as a, after it: it never ran.
    EXPECT_EQ(CallText("return JSON.stringify(fired) + ' ' + JSON.stringify(got) + ' ' + made"),
              "'{\"a\":7,\"b\":0,\"c\":2,\"d\":1,\"made\":2} [\"x\",2] 5'");
    EXPECT_EQ(CallText("return [a, b, c, d, made].map((id) => Timer.GetState(id)).join()"),
              "'running,dead,dead,dead,dead'");
    // Dead timers answer 0 to both questions. Adding them up also catches an undefined, which
    // would make the sum NaN.
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(c) + Timer.GetRepeatsLeft(made) + Timer.GetRemaining(b)"), "i0");
    // A timer's id is asked of Thread as well, and the kill has to show in both at once, before
    // another tick.
    EXPECT_EQ(CallText("Timer.Kill(a); return Timer.IsAlive(a) || Thread.IsAlive(a)"), "b0");
    Ticks(2);
    EXPECT_EQ(CallText("return fired.a"), "i7");
}

TEST_F(JsPreludeTest, IntervalsBeyondThe32BitRangeSaturate)
{
    // Even an interval too large for an integer waits as long as a pause can.
    Run("var calls = 0;"
        "var ids = [3e9, 2 ** 32 + 5, 1e300, Infinity].map((ms) => Timer.SetInterval(ms, () => { ++calls; }));");
    // The condition never holds, so this ticks until its limit. Cut to 32 bits, 2 ** 32 + 5 would
    // be an interval of 5 and would have fired by then.
    TickUntil([] { return false; }, 60);
    EXPECT_EQ(CallText("return calls"), "i0");
    // 3e9 lies below the cap of 4294967295, so it must be kept as it is and only shrink by the
    // time that has passed.
    EXPECT_EQ(CallText("const r = Timer.GetRemaining(ids[0]); return r > 2.9e9 && r <= 3e9"), "b1");
    EXPECT_EQ(CallText("return ids.slice(1).every((id) => Timer.GetRemaining(id) <= 4294967295 &&"
                       " Timer.GetState(id) === 'running')"),
              "b1");
}

TEST_F(JsPreludeTest, CallbackErrorIsAThreadErrorAndEndsItsTimer)
{
    // The callback has a name so that the stack in the log can be checked for it. Four of the five
    // repeats are still to come when it throws.
    Run("var t = Timer.SetInterval(0, function broken() { throw new Error('callback broke'); }, 5);");
    Ticks(3);
    EXPECT_TRUE(log.Contains("[JsVM] Error in thread (1) in resource testres:\n\tError: callback broke\n    at broken"))
        << log.Text();
    // The repeats that were left are dropped with the timer, so the count reads 0 and not 4.
    EXPECT_EQ(CallText("return Timer.GetState(t) + ' ' + Timer.GetRepeatsLeft(t)"), "'dead 0'");
}

TEST_F(JsPreludeTest, ManyTimersFireInTheOrderTheyWereSet)
{
    // The ids are 1 to 2000. Killing the first and one from the middle leaves 1998 timers, all due
    // on the same tick, and the gaps must not disturb the order of the others.
    Run("var fired = [];"
        "for (let i = 0; i < 2000; ++i) Timer.SetTimeout(0, () => fired.push(i));"
        "Timer.Kill(1); Timer.Kill(1000);");
    Ticks(3);
    EXPECT_EQ(CallText("return fired.length + ' ' + fired.every((v, i) => i === 0 || v > fired[i - 1])"),
              "'1998 true'");
}

TEST_F(JsPreludeTest, EveryReadMakesANewProxyOrFunctionWhateverTheName)
{
    // A property written to a proxy is lost with it, since the next read of the same name gives
    // another one. Names such as __proto__ and constructor must count as resource names and not
    // reach members inherited from Object.prototype; a symbol is taken as a name too.
    const std::pair<const char*, const char*> cases[] = {
        {"return Exports.lib !== Exports.lib", "b1"},
        {"const lib = Exports.lib; return lib.f !== lib.f && typeof lib.f === 'function'", "b1"},
        {"const f = Exports.lib.f; return f.name + ' ' + f.length + ' ' + typeof f.prototype", "' 0 object'"},
        {"return Exports.lib.f(1, 2) === undefined", "b1"},
        {"Exports.lib.kept = 1; return Object.keys(Exports.lib).length", "i0"},
        {"return [Exports.__proto__, Exports.constructor, Exports.hasOwnProperty].every((p) => p.x() === undefined)",
         "b1"},
        {"return typeof Exports[Symbol.iterator].next", "'function'"},
        // Table lookups ask no prototype a script may have changed.
        {"Object.defineProperty(Object.prototype, 'fresh', {get() { throw new Error('asked'); }, configurable: true});"
         "try { return Exports.fresh.f() === undefined; } finally { delete Object.prototype.fresh; }",
         "b1"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(CallText(body), expected) << body;
    // The log shows that these names were looked up as resources. The line comes from reading the
    // name on Exports: the symbol case reads next but never calls it.
    EXPECT_TRUE(log.Contains(NotRunning("__proto__"))) << log.Text();
    EXPECT_TRUE(log.Contains(NotRunning("hasOwnProperty")));
    EXPECT_TRUE(log.Contains(NotRunning("Symbol(Symbol.iterator)")));
}

TEST_F(JsPreludeTest, ProxiesOfRunningResourcesShareAHandlerYetEveryReadIsNew)
{
    // Exports asks the Resource object it took at each use, so the script can
    // stand in for running resources.
    Run("Resource.GetState = (name) => name.startsWith('run') ? 'started' : 'stopped';"
        "Resource.Call = (resource, name, args) => resource + '.' + name + '(' + args.join() + ')';");
    // The write to kept counts 0 keys on a new proxy and 1 on kept itself, so i1. A symbol reaches
    // Resource.Call already turned into text, as joining a symbol to a string would throw. The
    // last case replaces Resource.GetState for good and so has to stay last; it shows that a
    // function taken earlier asks for the state again when called.
    const std::pair<const char*, const char*> cases[] = {
        {"return Exports.run1.f(1, 2)", "'run1.f(1,2)'"},
        {"return Exports.run1 !== Exports.run1 && Exports.run1.f !== Exports.run1.f", "b1"},
        {"const kept = Exports.run1; kept.x = 1; return Object.keys(Exports.run1).length + Object.keys(kept).length",
         "i1"},
        {"return Exports.run1[Symbol.iterator]()", "'run1.Symbol(Symbol.iterator)()'"},
        // Past the bound of kept handlers, and back to a name kept before.
        {"for (let i = 0; i < 3000; ++i) Exports['run' + i].f(i); return Exports.run5.g(7)", "'run5.g(7)'"},
        {"return Exports.stopped.f(1) === undefined", "b1"},
        {"const f = Exports.run2.f; Resource.GetState = () => 'stopped'; return f() === undefined", "b1"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(CallText(body), expected) << body;
    // Only the read of Exports.stopped logs this line. Calling run2's function after its resource
    // stopped returns undefined without it.
    EXPECT_EQ(log.Count("Exports: Call to non-running server resource"), 1u) << log.Text();
}

TEST_F(JsPreludeTest, ReadsOfEndlessNamesLogEachAndKeepMemoryBounded)
{
    // The first thousand names fill whatever is kept between reads, so that the measurement after
    // them sees growth and not the first filling.
    Run("function readNames(from, to) { for (let i = from; i < to; ++i) Exports['r' + i].f(); }"
        "readNames(0, 1000);");
    int64_t before = vm->GetMemoryUsage();
    Run("readNames(1000, 20000); readNames(0, 3);");
    // 19000 new names may add less than 1 MiB, about 55 bytes for each, which leaves no room for
    // keeping an object per name.
    EXPECT_LT(vm->GetMemoryUsage() - before, 1 << 20);
    // From 0 to 19999, the numbers that begin with 1 are 1 + 10 + 100 + 1000 + 10000 = 11111.
    // Reading r1 again at the end makes 11112, so repeated names are logged again.
    EXPECT_EQ(log.Count("Exports: Call to non-running server resource (r1"), 11112u);
    EXPECT_EQ(log.Count(NotRunning("r2")), 2u);
}

// Without a server no resource exists: once GetState is told that one runs,
// the real Resource.Call fails for it, as it fails for a broken export.
TEST_F(JsPreludeTest, FailedExportThrowsWithTheCallersLineFirst)
{
    Run("Resource.GetState = () => 'started';");
    EXPECT_EQ(CallText("try {\n"
                       "    Exports.lib.f(1);\n"
                       "} catch (e) {\n"
                       "    return e.message + ' | ' + e.stack.split('\\n')[0].trim().replace(/:\\d+\\)$/, ')');\n"
                       "}"),
              "'Resource lib doesn't exist. | at __test (main.js:3)'");
    EXPECT_FALSE(vm->LoadScript("main.js", "\nExports.lib.f();"));
    EXPECT_TRUE(log.Contains("\tError: Resource lib doesn't exist.\n    at <eval> (main.js:2:")) << log.Text();
    EXPECT_FALSE(log.Contains("exports.js")) << log.Text();
}

// ToInt32 would make 1.5 the id 1: Timer.Kill finds no timer by it.
TEST_F(JsPreludeTest, KillNamesATimerOnlyByAWholeNumber)
{
    // This is the first timer, so its id is 1, the number that 1.5 and 2 ** 32 + 1.5 would both be
    // cut to.
    Run("var id = Timer.SetInterval(10, () => {});");
    for (const char* odd : {"1.5", "NaN", "Infinity", "2 ** 32 + 1.5"})
        EXPECT_EQ(CallText(std::string("Timer.Kill(") + odd + "); return Timer.GetState(id)"), "'running'") << odd;
    // A missing argument throws, while the odd numbers above are passed over in silence.
    EXPECT_EQ(CallText("try {\n"
                       "    Timer.Kill();\n"
                       "} catch (e) {\n"
                       "    return e.message + ' | ' + e.stack.split('\\n')[0].trim().replace(/:\\d+\\)$/, ')');\n"
                       "}"),
              "'bad argument #1 to 'Timer.Kill' (number expected, got undefined) | at __test (main.js:3)'");
    EXPECT_EQ(CallText("Timer.Kill(1.0); return Timer.GetState(id)"), "'dead'");
}

TEST_F(JsPreludeTest, TimerChecksItsArgumentsWhateverTheScriptReassigned)
{
    // The prelude has to use the built-ins it took while loading. Looking them up at each call
    // would find null here and fail with another message.
    Run("TypeError = null; Math.trunc = null; Number.isNaN = null; Number.isInteger = null;");
    // NaN is refused by the timer, although Thread.Pause takes it as a pause that is due at once.
    EXPECT_EQ(CallText("try { Timer.SetInterval(NaN, () => {}); } catch (e) { return e.message; }"),
              "'bad argument #1 to 'Timer.SetInterval' (number expected, got NaN)'");
    // 2.9 is cut to 2, so the time left is a whole number from 0 to 2. The kill by id + 0.5 must
    // find no timer, even with Number.isInteger gone.
    EXPECT_EQ(CallText("const id = Timer.SetTimeout(2.9, () => {}); const r = Timer.GetRemaining(id);"
                       "Timer.Kill(id + 0.5); return (r === (r | 0) && r >= 0 && r <= 2) + ' ' + Timer.GetState(id)"),
              "'true running'");
}
