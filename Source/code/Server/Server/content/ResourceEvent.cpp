#include "content/ResourceEvent.h"

#include <vector>

#include <spdlog/spdlog.h>

void ResourceEvent::AddHandler(const std::string& name, ScriptFunctionPtr function, bool allowRemote)
{
    spdlog::trace("[ResourceEvent] Add handler for event {} in resource {}.", name, GetName());
    // A multimap inserts an equal key after the existing ones.
    handlers.emplace(name, EventHandler{std::move(function), allowRemote});
}

void ResourceEvent::QueueEvent(const std::string& name, uint16_t eventSource, bool remote,
                               ScriptContext::ArgumentList args)
{
    eventQueue.push(QueuedEvent{name, eventSource, remote, std::move(args)});
}

void ResourceEvent::CallHandlers(const std::string& name, uint16_t eventSource, bool remote,
                                 const ScriptContext::ArgumentList& args)
{
    // A handler may subscribe under the same name; the new one takes part
    // from the next event on, so the walk runs over a copy.
    auto [first, last] = handlers.equal_range(name);
    if (first == last)
        return;
    std::vector<EventHandler> current;
    for (auto entry = first; entry != last; ++entry)
        current.push_back(entry->second);

    for (const EventHandler& handler : current)
    {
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
        source = eventSource;
        args.Push(vm);
        if (!vm->CallFunction(static_cast<int>(args.size()), 0))
            spdlog::error("[ResourceEvent] Failed to call a handler function of event {} in resource {}.", name,
                          GetName());
    }
}

void ResourceEvent::ProcessQueue()
{
    QueuedEvent event;
    while (eventQueue.try_pop(event))
        CallHandlers(event.name, event.source, event.remote, event.args);
}

void ResourceEvent::Clear()
{
    handlers.clear();
    QueuedEvent dropped;
    while (eventQueue.try_pop(dropped))
    {
    }
}
