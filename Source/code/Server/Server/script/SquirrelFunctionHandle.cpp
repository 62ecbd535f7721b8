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
    return engineQueue && queue.lock() == engineQueue;
}
