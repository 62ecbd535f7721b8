// LuaFunctionHandle: a Lua function kept alive by native code through a
// registry reference, which is what its release queues.
#pragma once

#include "script/EngineFunctionHandle.h"

class LuaFunctionHandle final : public EngineFunctionHandle<LuaFunctionHandle, int>
{
public:
    using EngineFunctionHandle::EngineFunctionHandle;

    int GetRef() const { return GetReference(); }
};
