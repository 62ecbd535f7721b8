// Clocks that a test drives in place of the server's own, so that the test
// decides when a timer is due or a budget is up, however fast or busy the
// machine is. Such a clock stands still until the test moves it, or moves a
// fixed step at every reading. It is put in place by `Install` for as long as
// the object lives, and the clock it replaced (an outer one of the same kind
// with its time and step) is back once the object goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Utils.h"

template <auto Install>
class TestClock
{
public:
    explicit TestClock(int64_t stepPerReading = 0, int64_t start = DefaultStart)
        : outerStep(step.exchange(stepPerReading)), outerNow(now.exchange(start)),
          outerReadings(readings.exchange(0)), replaced(Install(Read))
    {
    }
    ~TestClock()
    {
        Install(replaced);
        step.store(outerStep);
        now.store(outerNow);
        readings.store(outerReadings);
    }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    // Far from 0, which some of the server's fields take for "never".
    static constexpr int64_t DefaultStart = 1'000'000'000;

    void SetStep(int64_t stepPerReading) { step.store(stepPerReading); }
    void Advance(int64_t amount) { now.fetch_add(amount); }
    // The time without a reading.
    int64_t Now() const { return now.load(); }
    // How often the code under test has read this clock: on another thread,
    // the sign that it has got as far as its first reading.
    int64_t Readings() const { return readings.load(); }

private:
    static int64_t Read()
    {
        readings.fetch_add(1);
        const int64_t stepNow = step.load();
        return now.fetch_add(stepNow) + stepNow;
    }

    static inline std::atomic<int64_t> now{0};
    static inline std::atomic<int64_t> step{0};
    static inline std::atomic<int64_t> readings{0};
    int64_t outerStep;
    int64_t outerNow;
    int64_t outerReadings;
    decltype(Install(nullptr)) replaced;
};

// The server's millisecond clock (Utils::GetTimeMs), which its timers, script
// threads and request queues read.
using TimerClock = TestClock<Utils::SetClock>;
