// ENet: the transport's process-wide services: start-up, the allocation hooks,
// the version, and the 32-bit millisecond clock with its wrap-safe comparisons.
#pragma once

#include <cstddef>
#include <cstdint>

struct ENetCallbacks
{
    void* (*malloc)(size_t size) = nullptr;
    void (*free)(void* memory) = nullptr;
    void (*noMemory)() = nullptr;
};

namespace ENet
{
constexpr uint32_t MakeVersion(uint32_t major, uint32_t minor, uint32_t patch)
{
    return (major << 16) | (minor << 8) | patch;
}
constexpr uint32_t kVersion = MakeVersion(1, 3, 18);

int Initialize();
// Refuses a version below 1.3.0 and a hook set with only one of allocate and free.
int InitializeWithCallbacks(uint32_t version, const ENetCallbacks* callbacks);
void Deinitialize();
uint32_t LinkedVersion();

void* Malloc(size_t size);
void Free(void* memory);

// Milliseconds of the monotonic clock, truncated to 32 bits: a step of the wall
// clock must not time out every peer at once. Safe to call from any thread.
uint32_t TimeGet();
void TimeSet(uint32_t newTimeBase);
uint32_t RandomSeed();

// Two clock values whose unsigned difference reaches this bound are taken the
// other way round, which keeps comparisons right across the 32-bit wrap.
constexpr uint32_t kTimeOverflow = 86400000;

constexpr bool TimeLess(uint32_t a, uint32_t b)
{
    return a - b >= kTimeOverflow;
}
constexpr bool TimeGreaterEqual(uint32_t a, uint32_t b)
{
    return !TimeLess(a, b);
}
constexpr uint32_t TimeDifference(uint32_t a, uint32_t b)
{
    return a - b >= kTimeOverflow ? b - a : a - b;
}
}
