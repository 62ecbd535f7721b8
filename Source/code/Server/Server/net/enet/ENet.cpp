// ENet: the transport's process-wide services.
#include "net/enet/ENet.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace
{
// Backs the transport's services with two pieces of process-wide state: the allocation hooks and
// the offset that turns the monotonic clock into its 32-bit time. Malloc and Free go through the
// hooks, so hooks have to be installed before the first allocation, or a block would be freed by
// another allocator than its own. The time base is atomic because TimeGet may run on any thread.
ENetCallbacks g_callbacks{std::malloc, std::free, std::abort};
std::atomic<uint64_t> g_timeBase{0};

uint64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
}

namespace ENet
{
int Initialize()
{
    return 0;
}

int InitializeWithCallbacks(uint32_t version, const ENetCallbacks* callbacks)
{
    if (version < MakeVersion(1, 3, 0))
        return -1;
    if (callbacks->malloc != nullptr || callbacks->free != nullptr)
    {
        if (callbacks->malloc == nullptr || callbacks->free == nullptr)
            return -1;
        g_callbacks.malloc = callbacks->malloc;
        g_callbacks.free = callbacks->free;
    }
    if (callbacks->noMemory != nullptr)
        g_callbacks.noMemory = callbacks->noMemory;
    return Initialize();
}

void Deinitialize()
{
}

uint32_t LinkedVersion()
{
    return kVersion;
}

void* Malloc(size_t size)
{
    void* memory = g_callbacks.malloc(size);
    if (memory == nullptr)
        g_callbacks.noMemory();
    return memory;
}

void Free(void* memory)
{
    g_callbacks.free(memory);
}

uint32_t TimeGet()
{
    return static_cast<uint32_t>(MonotonicMs() - g_timeBase.load(std::memory_order_relaxed));
}

void TimeSet(uint32_t newTimeBase)
{
    // Stores the distance to the clock: with the clock at 5000 and a new base of 1000 it holds
    // 4000, and TimeGet counts on from 1000.
    g_timeBase.store(MonotonicMs() - newTimeBase, std::memory_order_relaxed);
}

uint32_t RandomSeed()
{
    return static_cast<uint32_t>(std::time(nullptr));
}
}
