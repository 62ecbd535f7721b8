// Waits for what another thread or process brings about in a test: asks
// `done` every few milliseconds until it holds, within a bound far beyond what
// any machine needs, so that a slow or busy machine only waits longer.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

inline constexpr std::chrono::milliseconds GenerousWait{30'000};

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = GenerousWait)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
