// SquirrelThread: starting the Squirrel thread and its first call, pausing and
// waiting (both suspend out of the running native), the condition check and
// one wake-up step.
#include "script/SquirrelThread.h"

#include <spdlog/spdlog.h>

namespace
{
// Squirrel does not tell a closure's stack size; calls grow the stack, and
// this leaves room for the natives and metamethods inside, where it cannot.
constexpr SQInteger ThreadStackSize = 1024;
constexpr const char* FailedCallText = "Failed to call thread function.";
}

SquirrelThread::SquirrelThread(SquirrelVM& main, ScriptFunctionPtr threadFunction, ScriptContext::ArgumentList arguments)
    : SquirrelVM(main), parent(&main), parentState(main.GetState()), function(std::move(threadFunction)),
      args(std::move(arguments))
{
    sq_resetobject(&threadObject);
}

SquirrelThread::~SquirrelThread()
{
    ReleaseThreadObject();
    condition.reset();
    args.clear();
    function.reset();
}

int SquirrelThread::PauseThread(int64_t milliseconds)
{
    if (!state)
        return CoroutineScriptVM::PauseThread(milliseconds);
    SQRESULT suspended = sq_suspendvm(state);
    if (suspended == SuspendSignal)
        pauseMs = milliseconds;
    return static_cast<int>(suspended);
}

int SquirrelThread::WaitUntil()
{
    ScriptFunctionPtr wanted;
    if (!state)
        return CoroutineScriptVM::WaitUntil();
    if (!GetFunction(1, wanted))
        return -1;
    // Where the thread cannot suspend, Squirrel has set its own error and the
    // wait must leave nothing behind.
    SQRESULT suspended = sq_suspendvm(state);
    if (suspended != SuspendSignal)
        return -1;
    condition = std::move(wanted);
    pauseMs = 0;
    return static_cast<int>(suspended);
}

bool SquirrelThread::Step(StepClock& clock)
{
    if (started)
        return Resume(clock);
    if (Start())
        FirstCall(clock);
    return true;
}

int64_t SquirrelThread::GetDueMs() const
{
    // Only a thread suspended in its pause waits for the clock: one that has
    // returned goes at its next step.
    if (condition || pauseMs <= 0 || !state || sq_getvmstate(state) != SQ_VMSTATE_SUSPENDED)
        return INT64_MIN;
    return lastYieldMs + pauseMs;
}

bool SquirrelThread::Start()
{
    if (failed || sq_getvmstate(parentState) != SQ_VMSTATE_IDLE)
        return false;
    const SquirrelFunctionHandle* handle = SquirrelFunctionHandle::Of(function, releaseQueue);
    if (!handle || handle->GetObject()._type != OT_CLOSURE)
    {
        spdlog::error("[SquirrelThread] Thread function is not a closure.");
        failed = true;
        return false;
    }
    SQInteger top = sq_gettop(parentState);
    HSQUIRRELVM thread = SQ_SUCCEEDED(sq_reservestack(parentState, 1)) ? sq_newthread(parentState, ThreadStackSize)
                                                                        : nullptr;
    if (!thread || SQ_FAILED(sq_getstackobj(parentState, -1, &threadObject)))
    {
        spdlog::error("[SquirrelThread] Failed to get thread reference.");
        sq_resetobject(&threadObject);
        sq_settop(parentState, top);
        failed = true;
        return false;
    }
    sq_addref(parentState, &threadObject);
    sq_settop(parentState, top);
    state = thread;
    sq_setforeignptr(state, static_cast<ScriptVM*>(this));
    sq_pushobject(state, handle->GetObject());
    started = true;
    return true;
}

void SquirrelThread::FirstCall(StepClock& clock)
{
    SQInteger top = sq_gettop(state);
    bool pushed = args.size() < static_cast<size_t>(MaxStackSlots) && EnsureStack(static_cast<int>(args.size()) + 2);
    if (pushed)
    {
        sq_pushroottable(state);
        for (const ScriptContext::Argument& argument : args)
            if (!PushArgument(argument))
            {
                pushed = false;
                break;
            }
    }
    if (!pushed)
        sq_settop(state, top);
    if (!pushed || SQ_FAILED(sq_call(state, static_cast<SQInteger>(args.size()) + 1, SQFalse, SQTrue)))
    {
        ReportFailure(pushed ? GetLastError() : std::string(FailedCallText));
        sq_throwerror(state, FailedCallText);
    }
    clock.Advance();
    NoteYield(clock);
}

void SquirrelThread::NoteYield(StepClock& clock)
{
    // A thread that paused for 0 ms, waits on a condition, or has ended is
    // due on its next step whenever it yielded.
    if (pauseMs > 0)
        lastYieldMs = clock.Now();
}

bool SquirrelThread::CheckWaitCondition()
{
    SQInteger top = sq_gettop(parentState);
    if (!parent->PushFunction(condition))
        pendingError = "Thread.WaitUntil condition is not a function.";
    else if (SQ_SUCCEEDED(sq_call(parentState, 1, SQTrue, SQFalse)))
    {
        SQBool holds = SQFalse;
        sq_tobool(parentState, -1, &holds);
        sq_settop(parentState, top);
        if (!holds)
            return false;
        condition.reset();
        return true;
    }
    else
    {
        pendingError = "error in Thread.WaitUntil condition";
        const SQChar* text = nullptr;
        sq_settop(parentState, top);
        if (SQ_SUCCEEDED(sq_reservestack(parentState, 1)))
        {
            sq_getlasterror(parentState);
            if (sq_gettype(parentState, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(parentState, -1, &text)))
                pendingError = text;
        }
    }
    sq_settop(parentState, top);
    hasPendingError = true;
    condition.reset();
    return true;
}

bool SquirrelThread::Resume(StepClock& clock)
{
    if (condition)
    {
        bool due = CheckWaitCondition();
        clock.Advance();
        if (!due)
            return true;
    }
    switch (sq_getvmstate(state))
    {
    case SQ_VMSTATE_RUNNING: return true;
    case SQ_VMSTATE_SUSPENDED:
    {
        bool throwing = hasPendingError;
        if (throwing)
        {
            sq_throwerror(state, pendingError.c_str());
            hasPendingError = false;
            pendingError.clear();
        }
        bool woke = SQ_SUCCEEDED(sq_wakeupvm(state, SQFalse, SQFalse, SQTrue, throwing ? SQTrue : SQFalse));
        clock.Advance();
        if (!woke)
        {
            ReportFailure(GetLastError());
            return false;
        }
        NoteYield(clock);
        return true;
    }
    default: ReleaseThreadObject(); return false;
    }
}

void SquirrelThread::ReportFailure(const std::string& error) const
{
    // Squirrel's report above has the error and the call stack; this line
    // says whose thread (or timer) it was.
    spdlog::error("[SquirrelVM] Error in thread (resource {}): {}", resourceName, error);
}

void SquirrelThread::ReleaseThreadObject()
{
    // The machine of the thread may outlive it in a script's hands: its
    // natives then run in no engine.
    if (state)
        sq_setforeignptr(state, nullptr);
    state = nullptr;
    if (threadObject._type == OT_NULL)
        return;
    sq_release(parentState, &threadObject);
    sq_resetobject(&threadObject);
}
