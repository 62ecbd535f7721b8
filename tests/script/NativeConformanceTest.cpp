// The contract of a native call, the same in every engine: one table of cases
// runs through Lua, Squirrel and JavaScript alike. A case calls one Echo native
// from a script that catches what it raises, once or in a loop, and says what
// the script must see: the result, the native's own error text, or the fallback
// text when the native gave none; or that the call ends at its time budget
// whatever the script catches, and the engine answers the next call. The
// budgets read the test's clock, which a case moves (a native that spends
// past the deadline, a loop that the clock overtakes), and the flag of a
// passed deadline stays up as the budget watch would raise it, so that the
// engines look at the clock at every return of a native.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/BudgetClock.h"
#include "script/BudgetWatch.h"
#include "script/CallGuard.h"
#include "script/EchoNatives.h"
#include "script/JsVM.h"
#include "script/LuaVM.h"
#include "script/NativeCall.h"
#include "script/SquirrelVM.h"

namespace
{
using namespace ScriptTest;

// Each engine's script: Call (name, arg) runs Echo[name] (arg) and answers
// "ok:<result>" or "err:<what it raised>"; Loop (name, arg) does the same
// many times over and answers for the last. The arguments "@answer" and
// "@spend" stand for script functions. Squirrel calls carry no budget
// (Budgeted), so there a budget case runs to its end.
struct LuaContract
{
    using VM = LuaVM;
    static constexpr bool Budgeted = true;
    static constexpr const char* File = "main.lua";
    static constexpr const char* Script = R"(
        function answer() called = true end
        function spend() Echo.Spend() end
        function Call(name, arg)
            if arg == "@answer" then arg = answer elseif arg == "@spend" then arg = spend end
            local ok, result = pcall(Echo[name], arg)
            return (ok and "ok:" or "err:") .. tostring(result)
        end
        function Loop(name, arg)
            local answer
            for i = 1, 10000 do answer = Call(name, arg) end
            return answer
        end)";
};

struct SquirrelContract
{
    using VM = SquirrelVM;
    static constexpr bool Budgeted = false;
    static constexpr const char* File = "main.nut";
    static constexpr const char* Script = R"(
        called <- false;
        function answer() { ::called = true; }
        function spend() { Echo.Spend(); }
        function Call(name, arg) {
            if (arg == "@answer") arg = answer; else if (arg == "@spend") arg = spend;
            try { return "ok:" + Echo[name](arg); } catch (e) { return "err:" + e; }
        }
        function Loop(name, arg) {
            local answer;
            for (local i = 0; i < 10000; i++) answer = Call(name, arg);
            return answer;
        })";
};

struct JsContract
{
    using VM = JsVM;
    static constexpr bool Budgeted = true;
    static constexpr const char* File = "main.js";
    static constexpr const char* Script = R"(
        var called = false;
        function answer() { called = true; }
        function spend() { Echo.Spend(); }
        function Call(name, arg) {
            if (arg === "@answer") arg = answer; else if (arg === "@spend") arg = spend;
            try { return "ok:" + Echo[name](arg); } catch (e) { return "err:" + (e instanceof Error ? e.message : e); }
        }
        function Loop(name, arg) {
            let answer;
            for (let i = 0; i < 10000; i++) answer = Call(name, arg);
            return answer;
        })";
};

enum class NativeOutcome
{
    Result,   // "ok:" and the text
    Error,    // "err:" and a text that holds the text
    Budget,   // the call fails with the time budget's error, which the script cannot catch
};

struct NativeCase
{
    const char* native;
    std::variant<int64_t, std::string> argument;
    NativeOutcome outcome;
    std::string text;
    // The script function that calls the native: "Call" or "Loop".
    const char* entry = "Call";
    // How far the budgets' clock moves at each reading; 0 stops it.
    int64_t clockStepUs = 0;
};

const NativeCase NativeCases[] = {
    {"Int", int64_t{7}, NativeOutcome::Result, "7"},
    {"String", std::string("abc"), NativeOutcome::Result, "abc"},
    {"Int", std::string("seven"), NativeOutcome::Error, ""},
    {"Throw", int64_t{0}, NativeOutcome::Error, "Client with ID 5 doesn't exist."},
    {"Fail", int64_t{0}, NativeOutcome::Error, NativeFailedText},
    // A text that a native left behind and did not fail with is never raised by the next.
    {"Leave", int64_t{0}, NativeOutcome::Result, ""},
    {"Fail", int64_t{0}, NativeOutcome::Error, NativeFailedText},
    // A native that calls back into a script gives the script's result.
    {"CallBack", std::string("@answer"), NativeOutcome::Result, ""},
    // A native whose work takes past the deadline: the check at its return.
    {"Spend", int64_t{0}, NativeOutcome::Budget, ""},
    // A loop of calls, each cheap, that the clock overtakes.
    {"Int", int64_t{7}, NativeOutcome::Budget, "", "Loop", BudgetClock::DefaultStepUs},
    // The script that a native calls back blows the budget: the outer call
    // ends at it too, the native's failure caught or not.
    {"CallBack", std::string("@spend"), NativeOutcome::Budget, ""},
    // Calls back into the script share the budget of the loop around them.
    {"CallBack", std::string("@answer"), NativeOutcome::Budget, "", "Loop", BudgetClock::DefaultStepUs},
};

// What every engine answers after a call that met its budget.
const NativeCase NextCall = {"Int", int64_t{7}, NativeOutcome::Result, "7"};

template <typename Engine>
class NativeConformanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        BudgetWatch::SetAlwaysDue(true);
        spendingClock = &clock;
        vm = std::make_unique<typename Engine::VM>(nullptr);
        vm->SetResourceName("testres");
        vm->RegisterNatives();
        ASSERT_TRUE(vm->LoadScript(Engine::File, Engine::Script)) << log.Text();
    }

    void TearDown() override
    {
        vm.reset();
        spendingClock = nullptr;
        BudgetWatch::SetAlwaysDue(false);
    }

    // The script's answer, or nothing when the call itself failed.
    std::optional<std::string> Call(const NativeCase& c)
    {
        ScriptContext::ArgumentList args, results;
        args.AddString(c.native);
        if (const int64_t* number = std::get_if<int64_t>(&c.argument))
            args.AddInteger(*number);
        else
            args.AddString(std::get<std::string>(c.argument));
        clock.SetStep(c.clockStepUs);
        const bool answered = vm->CallFunctionByName(c.entry, args, &results);
        clock.SetStep(0);
        if (!answered)
            return std::nullopt;
        if (results.empty() || results[0].type != ScriptContext::ArgumentType::String)
            return std::string("(no text)");
        return std::get<std::string>(results[0].value);
    }

    LogCapture log;
    BudgetClock clock{0};
    std::unique_ptr<ScriptVM> vm;
};

// What the engine logged for the failed outermost call, from its line on.
std::string OutermostError(const std::string& logged, const char* entry)
{
    const size_t at = logged.rfind(std::string("Error in function ") + entry + " ");
    return at == std::string::npos ? std::string() : logged.substr(at);
}

using ContractEngines = ::testing::Types<LuaContract, SquirrelContract, JsContract>;
TYPED_TEST_SUITE(NativeConformanceTest, ContractEngines);
}

TYPED_TEST(NativeConformanceTest, EveryEngineKeepsTheNativeContract)
{
    for (const NativeCase& c : NativeCases)
    {
        this->log.Clear();
        const std::optional<std::string> answer = this->Call(c);
        const std::string what = std::string(c.entry) + " Echo." + c.native;
        NativeOutcome outcome = c.outcome;
        if (outcome == NativeOutcome::Budget && !TypeParam::Budgeted)
            outcome = NativeOutcome::Result;
        switch (outcome)
        {
        case NativeOutcome::Result:
            ASSERT_TRUE(answer) << what << "\n" << this->log.Text();
            EXPECT_TRUE(answer->starts_with("ok:")) << what << ": " << *answer;
            if (!c.text.empty())
            {
                EXPECT_EQ(*answer, "ok:" + c.text) << what;
            }
            break;
        case NativeOutcome::Error:
            ASSERT_TRUE(answer) << what << "\n" << this->log.Text();
            EXPECT_TRUE(answer->starts_with("err:")) << what << ": " << *answer;
            EXPECT_NE(answer->find(c.text), std::string::npos) << what << ": " << *answer;
            break;
        case NativeOutcome::Budget:
            EXPECT_FALSE(answer) << what << ": " << answer.value_or("");
            EXPECT_NE(OutermostError(this->log.Text(), c.entry).find(CallGuard::TimeBudgetText()), std::string::npos)
                << what << "\n"
                << this->log.Text();
            EXPECT_TRUE(this->vm->IsLimitExceeded()) << what;
            EXPECT_EQ(this->Call(NextCall), "ok:7") << what << "\n" << this->log.Text();
            break;
        }
        if (!TypeParam::Budgeted)
        {
            EXPECT_FALSE(this->vm->IsLimitExceeded()) << what;
        }
    }
}
