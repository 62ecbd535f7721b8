// The contract of a native call, the same in every engine: one table of cases
// runs through Lua, Squirrel and JavaScript alike. A case calls one Echo native
// from a script that catches what it raises, and says what the script must
// see: the result, the native's own error text, or the fallback text when the
// native gave none.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/EchoNatives.h"
#include "script/JsVM.h"
#include "script/LuaVM.h"
#include "script/NativeCall.h"
#include "script/SquirrelVM.h"

namespace
{
using namespace ScriptTest;

// Each engine's script: Call (name, arg) runs Echo[name] (arg) and answers
// "ok:<result>" or "err:<what it raised>"; the argument "@answer" stands for a
// script function.
struct LuaContract
{
    using VM = LuaVM;
    static constexpr const char* File = "main.lua";
    static constexpr const char* Script = R"(
        function answer() called = true end
        function Call(name, arg)
            if arg == "@answer" then arg = answer end
            local ok, result = pcall(Echo[name], arg)
            return (ok and "ok:" or "err:") .. tostring(result)
        end)";
};

struct SquirrelContract
{
    using VM = SquirrelVM;
    static constexpr const char* File = "main.nut";
    static constexpr const char* Script = R"(
        called <- false;
        function answer() { ::called = true; }
        function Call(name, arg) {
            if (arg == "@answer") arg = answer;
            try { return "ok:" + Echo[name](arg); } catch (e) { return "err:" + e; }
        })";
};

struct JsContract
{
    using VM = JsVM;
    static constexpr const char* File = "main.js";
    static constexpr const char* Script = R"(
        var called = false;
        function answer() { called = true; }
        function Call(name, arg) {
            if (arg === "@answer") arg = answer;
            try { return "ok:" + Echo[name](arg); } catch (e) { return "err:" + (e instanceof Error ? e.message : e); }
        })";
};

enum class NativeOutcome
{
    Result,   // "ok:" and the text
    Error,    // "err:" and a text that holds the text
};

struct NativeCase
{
    const char* native;
    std::variant<int64_t, std::string> argument;
    NativeOutcome outcome;
    std::string text;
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
};

template <typename Engine>
class NativeConformanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vm = std::make_unique<typename Engine::VM>(nullptr);
        vm->SetResourceName("testres");
        vm->RegisterNatives();
        ASSERT_TRUE(vm->LoadScript(Engine::File, Engine::Script)) << log.Text();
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
        if (!vm->CallFunctionByName("Call", args, &results))
            return std::nullopt;
        if (results.empty() || results[0].type != ScriptContext::ArgumentType::String)
            return std::string("(no text)");
        return std::get<std::string>(results[0].value);
    }

    LogCapture log;
    std::unique_ptr<ScriptVM> vm;
};

using ContractEngines = ::testing::Types<LuaContract, SquirrelContract, JsContract>;
TYPED_TEST_SUITE(NativeConformanceTest, ContractEngines);
}

TYPED_TEST(NativeConformanceTest, EveryEngineKeepsTheNativeContract)
{
    for (const NativeCase& c : NativeCases)
    {
        this->log.Clear();
        const std::optional<std::string> answer = this->Call(c);
        const std::string what = std::string("Echo.") + c.native;
        switch (c.outcome)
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
        }
    }
}
