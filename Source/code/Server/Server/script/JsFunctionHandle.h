// JsFunctionHandle: a JavaScript function kept alive by native code, held in
// its engine's function references under an id; the id is what its release
// queues.
#pragma once

#include <cstdint>

#include "script/EngineFunctionHandle.h"

class JsFunctionHandle final : public EngineFunctionHandle<JsFunctionHandle, int32_t>
{
public:
    using EngineFunctionHandle::EngineFunctionHandle;

    int32_t GetId() const { return GetReference(); }
};
