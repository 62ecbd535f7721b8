// A clock for the call budgets that the test drives: it moves by a fixed step
// at every reading, so a call meets its time budget after a fixed number of
// the engine's own checks, however fast or busy the machine is. A step of 0
// stops time, so that only the memory budget can end a call. The monotonic
// clock is back once the object goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "script/CallGuard.h"

namespace ScriptTest
{
class BudgetClock
{
public:
    explicit BudgetClock(int64_t stepUs = DefaultStepUs)
    {
        step.store(stepUs);
        now.store(0);
        readings.store(0);
        CallGuard::SetClock(Read);
    }
    ~BudgetClock() { CallGuard::SetClock(nullptr); }
    BudgetClock(const BudgetClock&) = delete;
    BudgetClock& operator=(const BudgetClock&) = delete;

    // One budget of 5 s is 50 000 readings: far more than a call needs to
    // reach a check, far fewer than a loop runs in a second.
    static constexpr int64_t DefaultStepUs = 100;

    void SetStep(int64_t stepUs) { step.store(stepUs); }
    void Advance(int64_t us) { now.fetch_add(us); }
    int64_t Readings() const { return readings.load(); }

private:
    static int64_t Read()
    {
        readings.fetch_add(1);
        return now.fetch_add(step.load()) + step.load();
    }

    static inline std::atomic<int64_t> now{0};
    static inline std::atomic<int64_t> step{0};
    static inline std::atomic<int64_t> readings{0};
};
}
