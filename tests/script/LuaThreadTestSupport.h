// A Lua engine driven tick by tick, as the resource tick drives it.
#pragma once

#include "script/LuaVMTestSupport.h"

namespace ScriptTest
{
class LuaTickTest : public LuaVMTest
{
protected:
    // Runs chunk-level code, as a resource's script does.
    void Run(const std::string& code) { ASSERT_TRUE(vm.LoadScript("main.lua", code)) << log.Text(); }
};
}
