// ReleaseQueue: the engine references of function handles dropped on any
// thread, which the engine frees on its own tick. A handle is the last owner of
// a script function more often on the resource worker or an HTTP thread than
// on the main thread, and only the main thread may touch an engine; the queue
// is the one place where the two meet, under its mutex. Each engine keeps one,
// shared with its script threads, whatever its reference is (a registry index,
// an object handle, an id).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

// Counts the references queued in every engine's queue. Most ticks of most
// engines find nothing dropped anywhere, and learn it from this one word,
// without reaching into their own queue.
inline std::atomic<uint64_t> referencesReleasedAnywhere{0};

template <typename Reference>
class ReleaseQueue
{
public:
    // Any thread.
    void Release(Reference reference)
    {
        {
            std::lock_guard lock(mutex);
            references.push_back(std::move(reference));
            pending.store(true, std::memory_order_release);
        }
        referencesReleasedAnywhere.fetch_add(1, std::memory_order_release);
    }

    // The engine's tick: frees every reference queued since the last drain with
    // `free`, outside the mutex, which a handle dropped meanwhile then does not
    // wait for. `drainedAt` is the engine's own note of the count it last saw.
    template <typename Free>
    void DrainIfAny(uint64_t& drainedAt, Free&& free)
    {
        uint64_t released = referencesReleasedAnywhere.load(std::memory_order_acquire);
        if (released == drainedAt)
            return;
        drainedAt = released;
        if (!pending.load(std::memory_order_acquire))
            return;
        std::vector<Reference> taken;
        {
            std::lock_guard lock(mutex);
            pending.store(false, std::memory_order_relaxed);
            taken.swap(references);
        }
        for (Reference& reference : taken)
            free(reference);
    }

private:
    std::mutex mutex;
    std::vector<Reference> references;
    // Set while references wait: asked without the lock.
    std::atomic<bool> pending{false};
};
