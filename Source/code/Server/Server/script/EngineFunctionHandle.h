// EngineFunctionHandle: what the function handles of the three engines have
// in common: one engine reference that keeps a script function alive, and a
// weak pointer to the release queue of the engine that made it. Dropping the
// handle on any thread only queues the reference; the engine frees it on its
// own tick, or never, when the engine is gone first. `Handle` is the engine's
// own handle class, which derives from this one and is final.
#pragma once

#include <memory>
#include <typeinfo>

#include "script/ReleaseQueue.h"
#include "script/ScriptVM.h"

template <typename Handle, typename Reference>
class EngineFunctionHandle : public ScriptFunctionHandle
{
public:
    using Queue = ReleaseQueue<Reference>;

    EngineFunctionHandle(Reference held, const std::shared_ptr<Queue>& owner) : reference(held), queue(owner) {}
    ~EngineFunctionHandle() override
    {
        // The engine may already be gone; then there is nothing left to free.
        if (std::shared_ptr<Queue> owner = queue.lock())
            owner->Release(reference);
    }

    const Reference& GetReference() const { return reference; }

    // The handle as the engine that owns `engineQueue` (or one of its script
    // threads, which share the queue) may use it; null when it is another
    // engine's, or no handle of this kind.
    static const Handle* Of(const ScriptFunctionPtr& handle, const std::shared_ptr<Queue>& engineQueue)
    {
        // The class is final: comparing the type is the whole cast.
        const ScriptFunctionHandle* base = handle.get();
        if (!base || typeid(*base) != typeid(Handle))
            return nullptr;
        const auto* own = static_cast<const Handle*>(base);
        return own->BelongsTo(engineQueue) ? own : nullptr;
    }

private:
    // Asked without locking, which takes two atomic operations on every call:
    // the weak pointer keeps its control block, so no other queue can have
    // it, and a queue that is still owned is not expired.
    bool BelongsTo(const std::shared_ptr<Queue>& engineQueue) const
    {
        return engineQueue && !queue.owner_before(engineQueue) && !engineQueue.owner_before(queue);
    }

    Reference reference;
    std::weak_ptr<Queue> queue;
};
