// EventSubscriberIndex: which resources hold handlers of an event name, so
// that a triggered event visits those and not every resource of the server.
// Main thread only, like the handlers it indexes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ResourceEvent;

class EventSubscriberIndex
{
public:
    using Subscribers = std::vector<ResourceEvent*>;

    // A resource is listed once per name, after those that subscribed before it.
    void Add(const std::string& name, ResourceEvent* resource);
    void Remove(const std::string& name, ResourceEvent* resource);
    // Null when no resource holds a handler of the name.
    const Subscribers* Find(const std::string& name) const;

private:
    struct NameHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    std::unordered_map<std::string, Subscribers, NameHash, std::equal_to<>> byName;
};
