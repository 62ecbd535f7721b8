#include "script/CallGuard.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "script/ScriptVM.h"

namespace
{
struct GuardState
{
    int32_t depth = 0;
    int64_t deadline = 0;
    bool limitRaised = false;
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
        ++guardState.outermostCall;
    }
}

CallGuard::~CallGuard()
{
    if (outermost && engine)
    {
        engine->peakCallTimeUs = std::max(engine->peakCallTimeUs, Now() - start);
        engine->peakMemoryBytes = std::max(engine->peakMemoryBytes, engine->GetMemoryUsage());
    }
    if (guardState.limitRaised)
    {
        guardState.limitRaised = false;
        // The code that unwinds from the failed call gets a budget of its own.
        guardState.deadline = Now() + TimeBudgetUs;
    }
    guardState.running = enclosing;
    if (--guardState.depth == 0)
        guardState.deadline = 0;
}

bool CallGuard::IsActive()
{
    return guardState.depth > 0;
}

bool CallGuard::IsDeadlinePassed()
{
    return guardState.depth > 0 && Now() > guardState.deadline;
}

// The engine is marked here and not by the guard that ends next: that guard
// may belong to another engine, when the one over its budget went on past the
// check (a getter whose error a native swallowed) and called into it. The
// budget is renewed at once, so that such an engine's code is not blamed for
// a deadline that passed before it ran.
void CallGuard::RaiseLimitExceeded(ScriptVM* overBudget)
{
    overBudget->limitExceeded = true;
    guardState.limitRaised = true;
    guardState.deadline = Now() + TimeBudgetUs;
}

uint64_t CallGuard::GetOutermostCall()
{
    return guardState.outermostCall;
}

ScriptVM* CallGuard::GetRunningEngine()
{
    return guardState.running;
}

CallGuard::Clock CallGuard::SetClock(Clock clock)
{
    return std::exchange(budgetClock, clock ? clock : MonotonicMicroseconds);
}

int64_t CallGuard::Now()
{
    return budgetClock();
}
