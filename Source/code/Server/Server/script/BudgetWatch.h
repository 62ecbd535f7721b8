// BudgetWatch: the flag that tells the engines a call may be past its
// deadline. They read it at the return of every call into C (a native, a
// library function, a built-in), where reading the clock would cost more
// than many such calls; a thread of its own raises it once the monotonic
// clock has passed the deadline of the running outermost call, and the
// engine then reads the clock to be sure. The flag is only a hint: one
// raised late for a call that has ended costs a reading of the clock.
#pragma once

#include <cstdint>

class BudgetWatch
{
public:
    // What the engines read; non-zero: look at the clock now.
    static const volatile int* GetDueFlag();

    // The deadline of the outermost call that has begun, in microseconds of
    // the monotonic clock, or 0 when it has ended. Main thread only; costs a
    // store, and starts the watching thread at the first call.
    static void Watch(int64_t deadlineUs);
    // The deadline was looked at and is not passed: the flag goes down; or
    // it is: the flag goes up at once, without waiting for the thread.
    static void Lower();
    static void Raise();
    // Whether the budgets read the monotonic clock, which the watching thread
    // compares the deadline with; while another clock counts them (a
    // test's), the thread raises nothing.
    static void SetWatching(bool watching);
    // Keeps the flag up, so that every return reads the budgets' clock: for a
    // test whose clock decides when a budget is up.
    static void SetAlwaysDue(bool alwaysDue);

    // The period of the watching thread: what the flag adds to the overrun
    // of a call.
    static constexpr int64_t PeriodUs = 5'000;
};
