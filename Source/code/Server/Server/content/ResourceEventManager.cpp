#include "content/ResourceEventManager.h"

#include <spdlog/spdlog.h>

#include "content/Resource.h"
#include "content/ResourceCallDepth.h"
#include "core/Recycled.h"
#include "core/Utils.h"

namespace
{
// Triggers nest when a handler triggers another event; the innermost is on top.
thread_local std::vector<bool*> cancelStack;
thread_local bool lastCanceled = false;

// Pops the flag even when a handler unwinds with an exception.
class CancelScope
{
public:
    CancelScope() { cancelStack.push_back(&canceled); }
    ~CancelScope()
    {
        cancelStack.pop_back();
        lastCanceled = canceled;
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    bool IsCanceled() const { return canceled; }

private:
    bool canceled = false;
};
}

void ResourceEventManager::QueueEvent(const std::string& name, const ScriptContext::ArgumentList& args,
                                      uint16_t source, bool remote)
{
    // Clients name remote events: their bytes must not break up the log.
    spdlog::trace("[ResourceEventManager] Queue event {}.", Utils::EscapeLogText(name));
    const auto event = std::make_shared<const QueuedEvent>(QueuedEvent{name, source, remote, args});
    for (const auto& [resourceName, resource] : GetResources())
        resource->QueueEvent(event);
}

bool ResourceEventManager::TriggerEvent(const std::string& name, const ScriptContext::ArgumentList& args,
                                        uint16_t source, bool remote)
{
    spdlog::trace("[ResourceEventManager] Trigger event {}.", name);
    // Its handlers run on top of whatever script triggered it.
    ResourceCallDepth depth;
    if (!depth.IsEntered())
    {
        spdlog::error("[ResourceEventManager] Event {} was refused. {}", name, ResourceCallDepth::RefusalText());
        return false;
    }
    CancelScope scope;
    const EventSubscriberIndex::Subscribers* found = subscribers.Find(name);
    if (!found)
        return true;
    // The walk covers the resources that held handlers when it began; a
    // handler may make others subscribe, so it runs over a copy.
    Recycled<EventSubscriberIndex::Subscribers> reached;
    reached->assign(found->begin(), found->end());
    for (ResourceEvent* resource : *reached)
        resource->CallHandlers(name, source, remote, args);
    return !scope.IsCanceled();
}

void ResourceEventManager::CancelEvent()
{
    if (!cancelStack.empty())
        *cancelStack.back() = true;
}

bool ResourceEventManager::WasLastCanceled()
{
    return lastCanceled;
}
