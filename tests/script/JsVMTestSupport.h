// A real JavaScript engine with the natives bound, as a resource would have
// it, driven tick by tick as the resource tick drives it. The engine's own
// leak check stays on: a value left referenced ends the test run.
#pragma once

#include <memory>
#include <string>

#include "script/EngineTest.h"
#include "script/JsVM.h"
#include "script/ScriptTestSupport.h"

namespace ScriptTest
{
class JsVMTest : public EngineTest
{
protected:
    JsVMTest()
    {
        JsVM::SetStrictLeakChecks(true);
        vm = std::make_unique<JsVM>(nullptr);
        vm->SetResourceName("testres");
        vm->RegisterNatives();
    }

    // Runs top-level code, as a resource's script does.
    void Run(const std::string& code) { ASSERT_TRUE(vm->LoadScript("main.js", code)) << log.Text(); }

    // Runs `body` as the body of a function and returns its result.
    ScriptContext::ArgumentList Call(const std::string& body)
    {
        ScriptContext::ArgumentList results;
        EXPECT_TRUE(vm->LoadScript("main.js", "function __test() {\n" + body + "\n}")) << log.Text();
        EXPECT_TRUE(vm->CallFunctionByName("__test", {}, &results)) << log.Text();
        return results;
    }
    std::string CallText(const std::string& body)
    {
        ScriptContext::ArgumentList results = Call(body);
        return results.empty() ? "<none>" : Show(results.back());
    }

    void TickEngine() override { vm->Tick(); }
    bool Holds(const std::string& expression) override { return CallText("return " + expression) == "b1"; }

    std::unique_ptr<JsVM> vm;
};
}
