// Recycled: a container borrowed for the length of one call from a per-thread
// stack of spares and handed back empty but with its storage, so that a
// native or an event called many times a tick does not allocate its lists
// anew each time. Nested calls borrow further spares; at most `Kept` wait
// between calls, none holding room for more than `KeptCapacity` elements.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

template <typename Container, size_t Kept = 8, size_t KeptCapacity = 1024>
class Recycled
{
public:
    Recycled()
    {
        std::vector<std::unique_ptr<Container>>& spares = Spares();
        if (spares.empty())
            item = std::make_unique<Container>();
        else
        {
            item = std::move(spares.back());
            spares.pop_back();
        }
    }

    ~Recycled()
    {
        item->clear();
        std::vector<std::unique_ptr<Container>>& spares = Spares();
        if (spares.size() < Kept && item->capacity() <= KeptCapacity)
            spares.push_back(std::move(item));
    }

    Recycled(const Recycled&) = delete;
    Recycled& operator=(const Recycled&) = delete;

    Container& operator*() { return *item; }
    Container* operator->() { return item.get(); }

private:
    static std::vector<std::unique_ptr<Container>>& Spares()
    {
        thread_local std::vector<std::unique_ptr<Container>> spares;
        return spares;
    }

    std::unique_ptr<Container> item;
};
