// CallGuard: the time and memory budget around every call from native code
// into a script engine. All script code runs inside the server
// tick, so a script that loops or hoards memory must be stopped; the engines
// check the budget while their code runs and at the return of every call
// into C, and mark the one that ran over it; the guard measures. One
// outermost call has one budget, whatever it calls, and the texts of the
// budget errors stand here.
#pragma once

#include <cstdint>
#include <string>

class ScriptVM;

class CallGuard
{
public:
    static constexpr int64_t TimeBudgetUs = 5'000'000;
    static constexpr int64_t TimeBudgetMs = TimeBudgetUs / 1000;
    static constexpr int64_t MemoryBudgetBytes = int64_t{256} * 1024 * 1024;
    static constexpr int64_t MemoryBudgetMiB = MemoryBudgetBytes / (1024 * 1024);
    // What the code that unwinds from a budget error gets, once per outermost
    // call: a failed nested call never moves the deadline further.
    static constexpr int64_t UnwindGraceUs = 1'000'000;

    explicit CallGuard(ScriptVM* engine);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    static bool IsActive();
    static bool IsDeadlinePassed();
    // For a native whose own work grows with its input (a walk over a big
    // value), to look at as it goes: costs a test of the watch's flag while
    // the deadline is far. A native that finds it passed stops its work and
    // returns; the engine's check at its return raises the budget error.
    static bool IsDue();
    // What is left of the running call's budget in microseconds: 0 once it
    // is spent, at least 1 before. A native that waits waits no longer.
    // Outside any guarded call (a Squirrel script), a whole budget.
    static int64_t GetRemainingUs();
    static bool IsOverMemoryBudget(int64_t bytes) { return bytes > MemoryBudgetBytes; }
    // `overBudget` is the engine whose code ran over its budget.
    static void RaiseLimitExceeded(ScriptVM* overBudget);
    // Numbers the outermost guarded calls of this thread, so that an engine can
    // tell whether a budget it saw blown belongs to the call running now.
    static uint64_t GetOutermostCall();
    // The engine of the innermost guarded call: the one whose code runs now.
    static ScriptVM* GetRunningEngine();

    // The errors that stop a call over its budget, as every engine words them.
    static const std::string& TimeBudgetText();
    static const std::string& MemoryBudgetText();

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
