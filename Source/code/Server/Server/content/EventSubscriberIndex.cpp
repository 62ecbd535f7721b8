/*
 * Maps each event name to an ordered list of unique resources: Add creates the list on first use,
 * Find lends it out in place.
 */
#include "content/EventSubscriberIndex.h"

#include <algorithm>

void EventSubscriberIndex::Add(const std::string& name, ResourceEvent* resource)
{
    Subscribers& subscribers = byName[name];
    if (std::find(subscribers.begin(), subscribers.end(), resource) == subscribers.end())
        subscribers.push_back(resource);
}

void EventSubscriberIndex::Remove(const std::string& name, ResourceEvent* resource)
{
    auto found = byName.find(name);
    if (found == byName.end())
        return;
    std::erase(found->second, resource);
    // Dropping the emptied list keeps the promise that Find returns null for a name without
    // handlers.
    if (found->second.empty())
        byName.erase(found);
}

const EventSubscriberIndex::Subscribers* EventSubscriberIndex::Find(const std::string& name) const
{
    auto found = byName.find(name);
    return found == byName.end() ? nullptr : &found->second;
}
