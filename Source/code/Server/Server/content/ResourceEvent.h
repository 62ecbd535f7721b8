// ResourceEvent: the event side of one resource: the script handlers it
// subscribed by event name, its queue of events waiting for its next tick, and
// the source of the event being handled. Handlers run on the main thread only;
// events may be queued from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <oneapi/tbb/concurrent_queue.h>

#include "script/ScriptContext.h"
#include "script/ScriptVM.h"

class EventSubscriberIndex;

// The source of events that the server itself raises.
inline constexpr uint16_t ServerEventSource = 65535;

struct EventHandler
{
    ScriptFunctionPtr function;
    bool allowRemote = false;  // false: events sent by clients pass it by
};

struct QueuedEvent
{
    std::string name;
    uint16_t source = ServerEventSource;
    bool remote = false;
    ScriptContext::ArgumentList args;
};

class ResourceEvent
{
public:
    virtual ScriptVM* GetVM() const = 0;
    virtual std::string GetName() const = 0;

    // What the handler records of one resource, their names included, may hold
    // together: a script subscribing in a loop gets an error past it instead
    // of growing the server without bound.
    static constexpr size_t MaxHandlerBytes = size_t{16} << 20;

    // False, adding nothing, when the records would hold more than MaxHandlerBytes.
    bool AddHandler(const std::string& name, ScriptFunctionPtr function, bool allowRemote);
    // Any thread. One event queued for every resource is one record that
    // their queues share.
    void QueueEvent(std::shared_ptr<const QueuedEvent> event);
    void CallHandlers(const std::string& name, uint16_t source, bool remote, const ScriptContext::ArgumentList& args);
    void ProcessQueue();
    void Clear();

    // The source of the event whose handler runs now, or of the last one.
    uint16_t GetSource() const { return source; }

    // Lists the names this resource handles in `index` from now on, until
    // Clear; the index must outlive the resource or the next Clear.
    void JoinIndex(EventSubscriberIndex* index);

protected:
    ResourceEvent() = default;
    // Destroyed only as part of its resource, never through this base.
    ~ResourceEvent();
    ResourceEvent(const ResourceEvent&) = delete;
    ResourceEvent& operator=(const ResourceEvent&) = delete;

private:
    // Handlers of one name keep their subscription order.
    std::multimap<std::string, EventHandler> handlers;
    tbb::concurrent_queue<std::shared_ptr<const QueuedEvent>> eventQueue;
    uint16_t source = ServerEventSource;
    // Walks of CallHandlers under way, the outermost included.
    int32_t handlersRunning = 0;
    size_t handlerBytes = 0;
    EventSubscriberIndex* subscriberIndex = nullptr;
    // Counts the calls of Clear: a walk over the handlers ends when they go.
    uint64_t generation = 0;
    // Counts what eventQueue holds, so that the tick of a resource without
    // queued events does not reach into the queue. Last, so that it lies
    // beside the fields a resource reads on every tick.
    std::atomic<size_t> queuedEvents{0};
};
