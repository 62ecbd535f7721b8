#include "script/JsFunctionHandle.h"

JsFunctionHandle::~JsFunctionHandle()
{
    // The engine may already be gone; then there is nothing left to free.
    if (std::shared_ptr<JsVM::ReleaseQueue> owner = queue.lock())
    {
        std::lock_guard lock(owner->mutex);
        owner->ids.push_back(id);
        owner->pending.store(true, std::memory_order_release);
    }
}

// The same owner as the engine's live queue is the same queue, and asking
// so touches no reference count.
bool JsFunctionHandle::BelongsTo(const std::shared_ptr<JsVM::ReleaseQueue>& engineQueue) const
{
    return engineQueue && !queue.owner_before(engineQueue) && !engineQueue.owner_before(queue);
}
