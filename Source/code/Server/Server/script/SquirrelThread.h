// SquirrelThread: one script thread of a Squirrel resource, a Squirrel thread
// of the resource's machine that runs over many server ticks. It is an engine
// of its own for the natives called inside it (they find it through the state
// map), but its main SquirrelVM owns it in its thread table and steps it on the
// tick.
#pragma once

#include <cstdint>
#include <string>

#include "script/ScriptThread.h"
#include "script/SquirrelVM.h"

class SquirrelThread : public SquirrelVM, public ScriptThread
{
public:
    SquirrelThread(SquirrelVM& parent, ScriptFunctionPtr function, ScriptContext::ArgumentList args);
    ~SquirrelThread() override;

    int PauseThread(int64_t milliseconds) override;
    int WaitUntil() override;

    // The first step starts the thread and calls its function; a thread that
    // cannot start yet tries again on the next, one that never will (marked
    // failed and logged) stays listed until it is killed.
    bool Step(StepClock& clock) override;
    int64_t GetDueMs() const override;

private:
    // Makes the Squirrel thread; false while it cannot start yet or when it
    // never will.
    bool Start();
    // Calls the thread's function with its arguments, right after Start.
    void FirstCall(StepClock& clock);
    // A step of a started thread; false once it has returned or failed.
    bool Resume(StepClock& clock);
    // Whether the thread is due: the condition holds, or failed and left the
    // error that the thread then raises at its wait.
    bool CheckWaitCondition();
    // Logs a failed call or wake-up of the thread's function under the
    // resource's name.
    void ReportFailure(const std::string& error) const;
    void ReleaseThreadObject();
    // After the thread's script returned control: the moment its pause counts
    // from, which only a pause asks for.
    void NoteYield(StepClock& clock);

    SquirrelVM* parent;
    HSQUIRRELVM parentState;
    ScriptFunctionPtr function;
    ScriptContext::ArgumentList args;
    HSQOBJECT threadObject;
    bool started = false;
    bool failed = false;
    int64_t pauseMs = 0;
    int64_t lastYieldMs = 0;
    ScriptFunctionPtr condition;
    bool hasPendingError = false;
    // The error of a failed condition, thrown inside the thread when it wakes;
    // after the fields that every step reads, which then share fewer lines.
    std::string pendingError;
};
