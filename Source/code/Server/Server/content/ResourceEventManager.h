// ResourceEventManager: spreads a script event over every resource, queued for
// their next tick or triggered at once. Triggered events can be cancelled by
// any handler; the cancellation state belongs to the thread that triggers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "content/EventSubscriberIndex.h"
#include "script/ScriptContext.h"

class Resource;

// A copy of the resource table, in its order: name and resource.
using ResourceList = std::vector<std::pair<std::string, Resource*>>;

class ResourceEventManager
{
public:
    virtual ResourceList GetResources() const = 0;

    // Any thread: the event reaches each resource on its next tick.
    void QueueEvent(const std::string& name, const ScriptContext::ArgumentList& args, uint16_t source, bool remote);
    // Main thread: true when no handler cancelled; false, calling nobody, when
    // it would nest too deeply in other calls between resources.
    bool TriggerEvent(const std::string& name, const ScriptContext::ArgumentList& args, uint16_t source, bool remote);

    // Cancels the innermost triggered event running on this thread, if any.
    static void CancelEvent();
    static bool WasLastCanceled();

protected:
    ResourceEventManager() = default;

    // The resources that a triggered event reaches; each resource of the
    // table joins it (ResourceEvent::JoinIndex).
    EventSubscriberIndex subscribers;

    ~ResourceEventManager() = default;
    ResourceEventManager(const ResourceEventManager&) = delete;
    ResourceEventManager& operator=(const ResourceEventManager&) = delete;
};
