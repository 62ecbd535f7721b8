// A real JavaScript engine with the natives bound, as a resource would have
// it, driven tick by tick as the resource tick drives it. The engine's own
// leak check stays on: a value left referenced ends the test run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "script/JsVM.h"
#include "script/ScriptTestSupport.h"

namespace ScriptTest
{
class JsVMTest : public ::testing::Test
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

    void Ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            vm->Tick();
    }
    // Ticks with a short sleep between ticks until `done` holds or the time
    // is up; answers whether it held.
    bool TickUntil(const std::function<bool()>& done, int timeoutMs = 2000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            vm->Tick();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool TickUntilTrue(const std::string& expression, int timeoutMs = 2000)
    {
        return TickUntil([&] { return CallText("return " + expression) == "b1"; }, timeoutMs);
    }

    LogCapture log;
    std::unique_ptr<JsVM> vm;
};
}
