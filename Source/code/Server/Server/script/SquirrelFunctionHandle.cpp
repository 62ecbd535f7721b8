#include "script/SquirrelFunctionHandle.h"

SquirrelFunctionHandle::~SquirrelFunctionHandle()
{
    // The engine may already be gone; then there is nothing left to release.
    if (std::shared_ptr<ReleaseQueue> owner = queue.lock())
    {
        std::lock_guard lock(owner->mutex);
        owner->objects.push_back(object);
    }
}

bool SquirrelFunctionHandle::BelongsTo(const std::shared_ptr<ReleaseQueue>& engineQueue) const
{
    // Without locking, which takes two atomic operations on every call: the
    // weak pointer keeps its control block, so no other queue can have it,
    // and a queue that is still owned is not expired.
    return engineQueue && !queue.owner_before(engineQueue) && !engineQueue.owner_before(queue);
}
