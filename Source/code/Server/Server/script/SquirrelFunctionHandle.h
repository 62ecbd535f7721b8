// SquirrelFunctionHandle: a Squirrel closure kept alive by native code through
// an added reference. Dropping the handle on any thread only queues the
// object; the engine releases it on its own tick.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <squirrel.h>

#include "script/ScriptVM.h"

class SquirrelFunctionHandle : public ScriptFunctionHandle
{
public:
    // Objects of dropped handles, released in the machine on the next tick.
    struct ReleaseQueue
    {
        std::mutex mutex;
        std::vector<HSQOBJECT> objects;
    };

    SquirrelFunctionHandle(HSQOBJECT closure, const std::shared_ptr<ReleaseQueue>& owner)
        : object(closure), queue(owner)
    {
    }
    ~SquirrelFunctionHandle() override;

    const HSQOBJECT& GetObject() const { return object; }
    // Only the engine that made the handle (or one of its script threads,
    // which share its machine and queue) may push the object.
    bool BelongsTo(const std::shared_ptr<ReleaseQueue>& engineQueue) const;

private:
    HSQOBJECT object;
    std::weak_ptr<ReleaseQueue> queue;
};
