// SquirrelFunctionHandle: a Squirrel closure kept alive by native code through
// an added reference; the object is what its release queues.
#pragma once

#include <squirrel.h>

#include "script/EngineFunctionHandle.h"

class SquirrelFunctionHandle final : public EngineFunctionHandle<SquirrelFunctionHandle, HSQOBJECT>
{
public:
    using EngineFunctionHandle::EngineFunctionHandle;

    const HSQOBJECT& GetObject() const { return GetReference(); }
};
