// LuaFunctionHandle: a Lua function kept alive by native code through a
// registry reference. Dropping the handle on any thread only queues the
// reference; the engine frees it on its own tick.
#pragma once

#include <memory>

#include "script/LuaVM.h"

class LuaFunctionHandle : public ScriptFunctionHandle
{
public:
    LuaFunctionHandle(int reference, const std::shared_ptr<LuaVM::ReleaseQueue>& owner)
        : ref(reference), queue(owner), ownerAddress(owner.get())
    {
    }
    ~LuaFunctionHandle() override;

    int GetRef() const { return ref; }
    // Only the engine that made the handle (or one of its script threads,
    // which share its queue) may use the reference.
    bool BelongsTo(const std::shared_ptr<LuaVM::ReleaseQueue>& engineQueue) const;

private:
    int ref;
    std::weak_ptr<LuaVM::ReleaseQueue> queue;
    // The queue's address, compared without locking the weak reference; the
    // weak reference still tells a queue gone from a new one at its address.
    const LuaVM::ReleaseQueue* ownerAddress;
};
