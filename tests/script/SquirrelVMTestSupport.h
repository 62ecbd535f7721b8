// A real Squirrel engine with the natives bound, as a resource would have it,
// driven tick by tick as the resource tick drives it.
#pragma once

#include <string>

#include "script/EngineTest.h"
#include "script/ScriptTestSupport.h"
#include "script/SquirrelVM.h"

namespace ScriptTest
{
class SquirrelVMTest : public EngineTest
{
protected:
    SquirrelVMTest()
    {
        vm.SetResourceName("testres");
        vm.RegisterNatives();
    }

    // Runs top-level code, as a resource's script does.
    void Run(const std::string& code) { ASSERT_TRUE(vm.LoadScript("main.nut", code)) << log.Text(); }

    // Runs `body` as the body of a function and returns its result.
    ScriptContext::ArgumentList Call(const std::string& body)
    {
        ScriptContext::ArgumentList results;
        EXPECT_TRUE(vm.LoadScript("main.nut", "function __test() {\n" + body + "\n}")) << log.Text();
        EXPECT_TRUE(vm.CallFunctionByName("__test", {}, &results)) << log.Text();
        return results;
    }
    std::string CallText(const std::string& body)
    {
        ScriptContext::ArgumentList results = Call(body);
        return results.empty() ? "<none>" : Show(results.back());
    }
    // The error that `call` raises, caught inside the script.
    std::string ErrorOf(const std::string& call)
    {
        return CallText("try { " + call + "; } catch (e) { return e; } return \"no error\";");
    }

    void TickEngine() override { vm.Tick(); }
    bool Holds(const std::string& expression) override
    {
        return CallText("return " + expression + ";") == "b1";
    }

    SquirrelVM vm{nullptr};
};
}
