#include "script/CallGuard.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "script/BudgetWatch.h"
#include "script/ScriptVM.h"

namespace
{
struct GuardState
{
    int32_t depth = 0;
    int64_t deadline = 0;
    bool limitRaised = false;
    bool graceGiven = false;
    uint64_t outermostCall = 0;
    ScriptVM* running = nullptr;
};

thread_local GuardState guardState;

int64_t MonotonicMicroseconds()
{
    auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1000;
}

CallGuard::Clock budgetClock = MonotonicMicroseconds;
}

// Only the outermost guard measures: a nested one reads the clock only when a
// budget fired inside it.
CallGuard::CallGuard(ScriptVM* guarded)
    : engine(guarded), outermost(guardState.depth == 0), start(outermost ? Now() : 0), enclosing(guardState.running)
{
    ++guardState.depth;
    guardState.running = guarded;
    if (outermost)
    {
        guardState.deadline = start + TimeBudgetUs;
        guardState.graceGiven = false;
        ++guardState.outermostCall;
        BudgetWatch::Watch(guardState.deadline);
    }
}

CallGuard::~CallGuard()
{
    if (outermost && engine)
    {
        engine->peakCallTimeUs = std::max(engine->peakCallTimeUs, Now() - start);
        engine->peakMemoryBytes = std::max(engine->peakMemoryBytes, engine->GetMemoryUsage());
    }
    guardState.limitRaised = false;
    guardState.running = enclosing;
    if (--guardState.depth == 0)
    {
        guardState.deadline = 0;
        BudgetWatch::Watch(0);
    }
}

bool CallGuard::IsActive()
{
    return guardState.depth > 0;
}

// A look at the deadline sets the watch's flag as it finds it: down when it
// was raised for a call that has ended, up at once when the deadline has
// passed, so that the next return stops the script.
bool CallGuard::IsDeadlinePassed()
{
    return guardState.depth > 0 && GetRemainingUs() == 0;
}

bool CallGuard::IsDue()
{
    return *BudgetWatch::GetDueFlag() != 0 && IsDeadlinePassed();
}

int64_t CallGuard::GetRemainingUs()
{
    if (guardState.depth == 0)
        return TimeBudgetUs;
    const int64_t left = guardState.deadline - Now();
    if (left >= 0)
    {
        BudgetWatch::Lower();
        return std::max<int64_t>(left, 1);
    }
    BudgetWatch::Raise();
    return 0;
}

// The engine is marked here and not by the guard that ends next: that guard
// may belong to another engine, when the one over its budget went on past the
// check (a getter whose error a native swallowed) and called into it. The
// code that unwinds from the error, in whatever engine, gets a grace from
// the first error of the outermost call on, and no more: an error raised
// again and again (a caller that loops over a handler that fails at once)
// never moves the deadline, so the caller itself meets it.
void CallGuard::RaiseLimitExceeded(ScriptVM* overBudget)
{
    overBudget->limitExceeded = true;
    guardState.limitRaised = true;
    if (guardState.depth == 0 || guardState.graceGiven)
        return;
    guardState.graceGiven = true;
    guardState.deadline = std::max(guardState.deadline, Now() + UnwindGraceUs);
    BudgetWatch::Watch(guardState.deadline);
}

uint64_t CallGuard::GetOutermostCall()
{
    return guardState.outermostCall;
}

ScriptVM* CallGuard::GetRunningEngine()
{
    return guardState.running;
}

const std::string& CallGuard::TimeBudgetText()
{
    static const std::string text = fmt::format("Script exceeded its execution time budget of {} ms.", TimeBudgetMs);
    return text;
}

const std::string& CallGuard::MemoryBudgetText()
{
    static const std::string text = fmt::format("Script exceeded its memory budget of {} MiB.", MemoryBudgetMiB);
    return text;
}

CallGuard::Clock CallGuard::SetClock(Clock clock)
{
    Clock replaced = std::exchange(budgetClock, clock ? clock : MonotonicMicroseconds);
    BudgetWatch::SetWatching(budgetClock == MonotonicMicroseconds);
    return replaced;
}

int64_t CallGuard::Now()
{
    return budgetClock();
}
