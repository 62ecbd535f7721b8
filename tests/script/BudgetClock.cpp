// Stops the budgets' clock for the whole test run: a case that wants the time
// budget moves a clock of its own, and no other script call can meet the
// budget because the machine is slow, busy, or running under a sanitizer.
#include <gtest/gtest.h>

#include "script/BudgetClock.h"

namespace
{
class StoppedBudgetClock : public ::testing::Environment
{
public:
    void SetUp() override { CallGuard::SetClock(StoppedTime); }
    void TearDown() override { CallGuard::SetClock(nullptr); }

private:
    static int64_t StoppedTime() { return ScriptTest::BudgetClock::DefaultStart; }
};

[[maybe_unused]] const ::testing::Environment* const stoppedBudgetClock =
    ::testing::AddGlobalTestEnvironment(new StoppedBudgetClock);
}
