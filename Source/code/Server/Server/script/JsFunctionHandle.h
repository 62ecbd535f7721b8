// JsFunctionHandle: a JavaScript function kept alive by native code, held in
// its engine's function references under an id. Dropping the handle on any
// thread only queues the id; the engine frees the function on its own tick.
#pragma once

#include <memory>

#include "script/JsVM.h"

class JsFunctionHandle final : public ScriptFunctionHandle
{
public:
    JsFunctionHandle(int32_t reference, const std::shared_ptr<JsVM::ReleaseQueue>& owner)
        : id(reference), queue(owner)
    {
    }
    ~JsFunctionHandle() override;

    int32_t GetId() const { return id; }
    bool BelongsTo(const std::shared_ptr<JsVM::ReleaseQueue>& engineQueue) const;

private:
    int32_t id;
    std::weak_ptr<JsVM::ReleaseQueue> queue;
};
