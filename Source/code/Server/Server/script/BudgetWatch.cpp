// BudgetWatch: the thread that raises the flag of a passed deadline.
#include "script/BudgetWatch.h"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace
{
// The engines are C: they read the flag through a plain pointer to volatile
// int, which the atomic below must be in memory.
std::atomic<int> dueFlag{0};
static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int));

std::atomic<int64_t> watchedDeadline{0};
std::atomic<bool> alwaysDue{false};
std::atomic<bool> watching{true};

int64_t SteadyMicroseconds()
{
    auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
}

// Raises the flag at every period while the watched deadline is passed, so
// that a lowering that crossed a raising is undone one period later.
void WatchDeadlines(std::stop_token stop)
{
    while (!stop.stop_requested())
    {
        std::this_thread::sleep_for(std::chrono::microseconds(BudgetWatch::PeriodUs));
        int64_t deadline = watchedDeadline.load(std::memory_order_relaxed);
        if (deadline != 0 && watching.load(std::memory_order_relaxed) && SteadyMicroseconds() > deadline)
            dueFlag.store(1, std::memory_order_relaxed);
    }
}

void StartWatching()
{
    // Started once, by the first guarded call; stopped and joined at exit.
    static std::jthread watcher(WatchDeadlines);
}
}

const volatile int* BudgetWatch::GetDueFlag()
{
    return reinterpret_cast<const volatile int*>(&dueFlag);
}

void BudgetWatch::Watch(int64_t deadlineUs)
{
    watchedDeadline.store(deadlineUs, std::memory_order_relaxed);
    Lower();
    if (deadlineUs != 0)
        StartWatching();
}

void BudgetWatch::Lower()
{
    if (!alwaysDue.load(std::memory_order_relaxed))
        dueFlag.store(0, std::memory_order_relaxed);
}

void BudgetWatch::Raise()
{
    dueFlag.store(1, std::memory_order_relaxed);
}

void BudgetWatch::SetWatching(bool watch)
{
    watching.store(watch);
    Lower();
}

void BudgetWatch::SetAlwaysDue(bool due)
{
    alwaysDue.store(due);
    dueFlag.store(due ? 1 : 0);
}
