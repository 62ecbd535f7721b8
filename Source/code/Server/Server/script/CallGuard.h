// CallGuard: the time and memory budget around every call from native code
// into a script engine. All script code runs inside the server
// tick, so a script that loops or hoards memory must be stopped; the engines
// check the budget while their code runs and mark the one that ran over it,
// the guard measures.
#pragma once

#include <cstdint>

class ScriptVM;

class CallGuard
{
public:
    static constexpr int64_t TimeBudgetUs = 5'000'000;
    static constexpr int64_t TimeBudgetMs = TimeBudgetUs / 1000;
    static constexpr int64_t MemoryBudgetBytes = int64_t{256} * 1024 * 1024;
    static constexpr int64_t MemoryBudgetMiB = MemoryBudgetBytes / (1024 * 1024);

    explicit CallGuard(ScriptVM* engine);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    static bool IsActive();
    static bool IsDeadlinePassed();
    static bool IsOverMemoryBudget(int64_t bytes) { return bytes > MemoryBudgetBytes; }
    // `overBudget` is the engine whose code ran over its budget.
    static void RaiseLimitExceeded(ScriptVM* overBudget);
    // Numbers the outermost guarded calls of this thread, so that an engine can
    // tell whether a budget it saw blown belongs to the call running now.
    static uint64_t GetOutermostCall();
    // The engine of the innermost guarded call: the one whose code runs now.
    static ScriptVM* GetRunningEngine();

    // The clock the budgets read, in microseconds. A test puts a clock of its
    // own in its place to decide when a budget is up, whatever the speed of
    // the machine, and gets the clock it replaced; nullptr gives the
    // monotonic clock back.
    using Clock = int64_t (*)();
    static Clock SetClock(Clock clock);
    static int64_t Now();

private:
    ScriptVM* engine;
    bool outermost;
    int64_t start;
    ScriptVM* enclosing;
};
