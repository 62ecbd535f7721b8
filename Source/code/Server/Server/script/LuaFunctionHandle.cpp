#include "script/LuaFunctionHandle.h"

LuaFunctionHandle::~LuaFunctionHandle()
{
    // The engine may already be gone; then there is nothing left to free.
    if (std::shared_ptr<LuaVM::ReleaseQueue> owner = queue.lock())
    {
        std::lock_guard lock(owner->mutex);
        owner->refs.push_back(ref);
        owner->pending.store(true, std::memory_order_release);
        LuaVM::ReleaseQueue::queuedAnywhere.fetch_add(1, std::memory_order_release);
    }
}

bool LuaFunctionHandle::BelongsTo(const std::shared_ptr<LuaVM::ReleaseQueue>& engineQueue) const
{
    return engineQueue && engineQueue.get() == ownerAddress && !queue.expired();
}
