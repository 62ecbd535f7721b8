#include "content/ResourceEvent.h"

#include <iterator>

#include <spdlog/spdlog.h>

#include "content/EventSubscriberIndex.h"

namespace
{
// What one handler record holds besides its name: the map node with its
// links, the name's own string, the handler and the engine's function handle.
constexpr size_t HandlerRecordOverhead = 128;

// Pushes the arguments of a call after its function. When one finds no room
// on the engine's stack, everything pushed for the call is popped again, the
// function too, and the call must not be made.
bool PushCallArguments(ScriptVM* vm, const ScriptContext::ArgumentList& args)
{
    int pushed = 0;
    for (const ScriptContext::Argument& argument : args)
    {
        if (!vm->PushArgument(argument))
        {
            vm->PopValues(pushed + 1);
            return false;
        }
        ++pushed;
    }
    return true;
}
}

ResourceEvent::~ResourceEvent()
{
    JoinIndex(nullptr);
}

void ResourceEvent::JoinIndex(EventSubscriberIndex* index)
{
    for (auto entry = handlers.begin(); entry != handlers.end(); entry = handlers.upper_bound(entry->first))
    {
        if (subscriberIndex)
            subscriberIndex->Remove(entry->first, this);
        if (index)
            index->Add(entry->first, this);
    }
    subscriberIndex = index;
}

bool ResourceEvent::AddHandler(const std::string& name, ScriptFunctionPtr function, bool allowRemote)
{
    // Compared so that a name of any length cannot overflow the sum.
    const size_t bytes = HandlerRecordOverhead + name.size();
    if (bytes > MaxHandlerBytes - handlerBytes)
        return false;
    spdlog::trace("[ResourceEvent] Add handler for event {} in resource {}.", name, GetName());
    if (subscriberIndex && !handlers.contains(name))
        subscriberIndex->Add(name, this);
    // A multimap inserts an equal key after the existing ones.
    handlers.emplace(name, EventHandler{std::move(function), allowRemote});
    handlerBytes += bytes;
    return true;
}

void ResourceEvent::QueueEvent(std::shared_ptr<const QueuedEvent> event)
{
    eventQueue.push(std::move(event));
    queuedEvents.fetch_add(1, std::memory_order_release);
}

void ResourceEvent::CallHandlers(const std::string& name, uint16_t eventSource, bool remote,
                                 const ScriptContext::ArgumentList& args)
{
    // A handler may subscribe under the same name; the new one takes part
    // from the next event on. A multimap puts it after the handlers of the
    // name and keeps every iterator valid, so the walk counts off those that
    // were there when it began.
    auto [first, last] = handlers.equal_range(name);
    const auto count = std::distance(first, last);
    // Raised from inside one of this resource's handlers, the event's own
    // handlers leave that handler its source back: a handler that checks
    // which client sent its event may do so after raising another.
    const uint16_t enclosingSource = source;
    const bool nested = handlersRunning++ > 0;
    const uint64_t walked = generation;
    auto entry = first;
    for (auto left = count; left > 0 && walked == generation; --left)
    {
        // A copy, and the step taken before the call: the handler's function
        // stays alive while it runs whatever happens to the records.
        const EventHandler handler = (entry++)->second;
        if (remote && !handler.allowRemote)
        {
            spdlog::warn("[ResourceEvent] A handler of event {} in resource {} doesn't allow to be triggered remotely.",
                         name, GetName());
            continue;
        }
        ScriptVM* vm = GetVM();
        if (!vm || !vm->PushFunction(handler.function))
        {
            spdlog::error("[ResourceEvent] Failed to push a handler function of event {} in resource {}.", name,
                          GetName());
            continue;
        }
        if (!PushCallArguments(vm, args))
        {
            spdlog::error("[ResourceEvent] Refused to call a handler function of event {} in resource {}: its {} "
                          "arguments do not fit on the script stack.",
                          name, GetName(), args.size());
            continue;
        }
        source = eventSource;
        if (!vm->CallFunction(static_cast<int>(args.size()), 0))
            spdlog::error("[ResourceEvent] Failed to call a handler function of event {} in resource {}.", name,
                          GetName());
    }
    --handlersRunning;
    if (nested)
        source = enclosingSource;
}

void ResourceEvent::ProcessQueue()
{
    if (queuedEvents.load(std::memory_order_acquire) == 0)
        return;
    std::shared_ptr<const QueuedEvent> event;
    while (eventQueue.try_pop(event))
    {
        queuedEvents.fetch_sub(1, std::memory_order_relaxed);
        CallHandlers(event->name, event->source, event->remote, event->args);
    }
}

void ResourceEvent::Clear()
{
    JoinIndex(nullptr);
    handlers.clear();
    ++generation;
    handlerBytes = 0;
    std::shared_ptr<const QueuedEvent> dropped;
    while (eventQueue.try_pop(dropped))
        queuedEvents.fetch_sub(1, std::memory_order_relaxed);
}
