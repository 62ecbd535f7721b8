// A real Lua engine with the natives bound, as a resource would have it.
#pragma once

#include <string>

#include <lua.h>

#include "script/EngineTest.h"
#include "script/LuaVM.h"
#include "script/ScriptTestSupport.h"

namespace ScriptTest
{
class LuaVMTest : public EngineTest
{
protected:
    LuaVMTest()
    {
        vm.SetResourceName("testres");
        vm.RegisterNatives();
    }

    // Runs `body` as the body of a function and returns its results.
    ScriptContext::ArgumentList Call(const std::string& body)
    {
        ScriptContext::ArgumentList results;
        EXPECT_TRUE(vm.LoadScript("main.lua", "function __test() " + body + "\nend")) << log.Text();
        EXPECT_TRUE(vm.CallFunctionByName("__test", {}, &results)) << log.Text();
        return results;
    }
    std::string CallText(const std::string& body)
    {
        ScriptContext::ArgumentList results = Call(body);
        return results.empty() ? "<none>" : Show(results.back());
    }

    void TickEngine() override { vm.Tick(); }
    bool Holds(const std::string& expression) override { return CallText("return " + expression) == "b1"; }

    LuaVM vm{nullptr};
};
}
