// The JavaScript prelude scripts on a real engine: timers that kill and make
// timers from their callbacks, callback errors, and many timers at once.
#include "script/JsVMTestSupport.h"

using namespace ScriptTest;

namespace
{
class JsPreludeTest : public JsVMTest
{
protected:
    JsPreludeTest() { vm->Initialize(); }
};
}

TEST_F(JsPreludeTest, TimersKilledOrMadeByCallbacksStopOrStartAsTold)
{
    Run("var fired = {a: 0, b: 0, c: 0, d: 0, made: 0}, got = null, made = 0;"
        "const a = Timer.SetInterval(0, () => { fired.a++; Timer.Kill(b); });"
        "const b = Timer.SetInterval(0, () => { fired.b++; });"
        "const c = Timer.SetInterval(0, () => { fired.c++; if (fired.c === 2) Timer.Kill(c); }, 5);"
        "const d = Timer.SetTimeout(0, (x, y) => {"
        "  fired.d++; got = [x, y]; made = Timer.SetInterval(0, () => fired.made++, 2); }, 'x', 2);");
    Ticks(8);
    // b was due on the same tick as a, after it: it never ran.
    EXPECT_EQ(CallText("return JSON.stringify(fired) + ' ' + JSON.stringify(got) + ' ' + made"),
              "'{\"a\":7,\"b\":0,\"c\":2,\"d\":1,\"made\":2} [\"x\",2] 5'");
    EXPECT_EQ(CallText("return [a, b, c, d, made].map((id) => Timer.GetState(id)).join()"),
              "'running,dead,dead,dead,dead'");
    EXPECT_EQ(CallText("return Timer.GetRepeatsLeft(c) + Timer.GetRepeatsLeft(made) + Timer.GetRemaining(b)"), "i0");
    EXPECT_EQ(CallText("Timer.Kill(a); return Timer.IsAlive(a) || Thread.IsAlive(a)"), "b0");
    Ticks(2);
    EXPECT_EQ(CallText("return fired.a"), "i7");
}

TEST_F(JsPreludeTest, CallbackErrorIsAThreadErrorAndEndsItsTimer)
{
    Run("var t = Timer.SetInterval(0, function broken() { throw new Error('callback broke'); }, 5);");
    Ticks(3);
    EXPECT_TRUE(log.Contains("[JsVM] Error in thread (1) in resource testres:\n\tError: callback broke\n    at broken"))
        << log.Text();
    EXPECT_EQ(CallText("return Timer.GetState(t) + ' ' + Timer.GetRepeatsLeft(t)"), "'dead 0'");
}

TEST_F(JsPreludeTest, ManyTimersFireInTheOrderTheyWereSet)
{
    Run("var fired = [];"
        "for (let i = 0; i < 2000; ++i) Timer.SetTimeout(0, () => fired.push(i));"
        "Timer.Kill(1); Timer.Kill(1000);");
    Ticks(3);
    EXPECT_EQ(CallText("return fired.length + ' ' + fired.every((v, i) => i === 0 || v > fired[i - 1])"),
              "'1998 true'");
}
