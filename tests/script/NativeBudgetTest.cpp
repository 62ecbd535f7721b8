// A native that fails once the deadline of its call has passed (a statement or
// a request that waited until it) fails for the budget, in every engine that
// has one: the call ends with the budget error, whatever the native's own
// text, and a script that catches every error cannot go on from it.
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/BudgetClock.h"
#include "script/CallGuard.h"
#include "script/EchoNatives.h"
#include "script/JsVM.h"
#include "script/LuaVM.h"
#include "script/NativeCall.h"
#include "script/ScriptTestSupport.h"

namespace
{
using namespace ScriptTest;

// Each engine's scripts: a native that records its text, the fallback, each
// caught once with code after it, and each caught in a loop without end.
struct LuaScripts
{
    using VM = LuaVM;
    static constexpr const char* File = "main.lua";
    static constexpr const char* Scripts[] = {
        "Echo.Throw()",
        "Echo.Fail()",
        "pcall(Echo.Throw) Console.Log('went on')",
        "while true do pcall(Echo.Fail) end",
    };
};

struct JsScripts
{
    using VM = JsVM;
    static constexpr const char* File = "main.js";
    static constexpr const char* Scripts[] = {
        "Echo.Throw();",
        "Echo.Fail();",
        "try { Echo.Throw(); } catch (e) {} Console.Log('went on');",
        "for (;;) { try { Echo.Fail(); } catch (e) {} }",
    };
};

template <typename Engine>
class NativeBudgetTest : public ::testing::Test
{
protected:
    LogCapture log;
    BudgetClock budgetClock{0};
};

using Engines = ::testing::Types<LuaScripts, JsScripts>;
TYPED_TEST_SUITE(NativeBudgetTest, Engines);
}

TYPED_TEST(NativeBudgetTest, NativeFailingPastTheDeadlineEndsTheCallWithTheBudgetError)
{
    for (const char* script : TypeParam::Scripts)
    {
        SCOPED_TRACE(script);
        typename TypeParam::VM engine(nullptr);
        engine.SetResourceName("testres");
        engine.RegisterNatives();
        this->log.Clear();
        // The first reading after the guard's own is past the deadline.
        this->budgetClock.SetStep(CallGuard::TimeBudgetUs + 1);
        EXPECT_FALSE(engine.LoadScript(TypeParam::File, script));
        this->budgetClock.SetStep(0);
        EXPECT_TRUE(this->log.Contains(TimeBudgetError)) << this->log.Text();
        EXPECT_FALSE(this->log.Contains("Client with ID 5")) << this->log.Text();
        EXPECT_FALSE(this->log.Contains(NativeFailedText)) << this->log.Text();
        EXPECT_FALSE(this->log.Contains("went on"));
        EXPECT_TRUE(engine.IsLimitExceeded());
    }
}
