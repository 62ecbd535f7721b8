// The base of the fixtures around one real script engine: the log capture, a
// clock of the test's own in place of the server's, and ticks that move it one
// tick's length each, as the server's loop moves the real one. A pause or a
// timer therefore ends on a tick the test can count, on any machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestClock.h"

namespace ScriptTest
{
class EngineTest : public ::testing::Test
{
protected:
    // The server sleeps 10 ms after each tick.
    static constexpr int64_t TickMs = 10;
    static constexpr int64_t DefaultLimitMs = 2000;

    virtual void TickEngine() = 0;
    // Whether the script expression holds, in the engine's own language.
    virtual bool Holds(const std::string& expression) = 0;

    void Ticks(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            clock.Advance(TickMs);
            TickEngine();
        }
    }
    // Ticks until `done` holds or `limitMs` have gone on the test clock;
    // answers whether it held.
    bool TickUntil(const std::function<bool()>& done, int64_t limitMs = DefaultLimitMs)
    {
        for (int64_t elapsed = 0; elapsed < limitMs; elapsed += TickMs)
        {
            Ticks(1);
            if (done())
                return true;
        }
        return false;
    }
    bool TickUntilTrue(const std::string& expression, int64_t limitMs = DefaultLimitMs)
    {
        return TickUntil([&] { return Holds(expression); }, limitMs);
    }
    // Ticks through `milliseconds` of the test clock, whatever happens.
    void TickFor(int64_t milliseconds) { Ticks(static_cast<int>(milliseconds / TickMs)); }

    TimerClock clock;
    LogCapture log;
};
}
