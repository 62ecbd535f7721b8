// The clock of the call budgets (CallGuard), driven by the test. Moving a
// fixed step at every reading, it brings a call to its time budget after a
// fixed number of the engine's own checks; stopped, it leaves the memory
// budget as the only one a call can meet. A unit test without one runs on a
// stopped clock all the same (BudgetClock.cpp), so that no script call of a
// test meets the time budget because the machine is slow.
#pragma once

#include "TestClock.h"
#include "script/CallGuard.h"

namespace ScriptTest
{
class BudgetClock : public TestClock<CallGuard::SetClock>
{
public:
    explicit BudgetClock(int64_t stepUs = DefaultStepUs) : TestClock(stepUs) {}

    // Moves the default step at every reading from now on.
    void Start() { SetStep(DefaultStepUs); }

    // One budget of 5 s is 100 readings: ten times and more what a call
    // makes before it reaches the loop a case is about, and few enough that
    // even a loop that looks at the clock rarely gets there at once.
    static constexpr int64_t DefaultStepUs = CallGuard::TimeBudgetUs / 100;
};
}
