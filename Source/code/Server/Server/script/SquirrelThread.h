// SquirrelThread: one script thread of a Squirrel resource, a Squirrel thread
// of the resource's machine that runs over many server ticks. It is an engine
// of its own for the natives called inside it (they find it through the state
// map), but its main SquirrelVM owns it and steps it on the tick.
#pragma once

#include <cstdint>
#include <string>

#include "script/SquirrelVM.h"

class SquirrelThread : public SquirrelVM
{
public:
    SquirrelThread(SquirrelVM& parent, ScriptFunctionPtr function, ScriptContext::ArgumentList args);
    ~SquirrelThread() override;

    int PauseThread(int milliseconds) override;
    int WaitUntil() override;

    int32_t GetId() const { return id; }
    void SetId(int32_t threadId) { id = threadId; }
    bool IsStarted() const { return started; }

    // Makes the Squirrel thread; false while it cannot start yet or when it
    // never will (then it is marked failed and logged).
    bool Start();
    // Calls the thread's function with its arguments, right after Start.
    void FirstCall();
    // One step on the parent's tick; false once the thread has returned or failed.
    bool Resume();

private:
    // Whether the thread is due: the condition holds, or failed and left the
    // error that the thread then raises at its wait.
    bool CheckWaitCondition();
    void ReleaseThreadObject();

    SquirrelVM* parent;
    HSQUIRRELVM parentState;
    ScriptFunctionPtr function;
    ScriptContext::ArgumentList args;
    HSQOBJECT threadObject;
    bool started = false;
    bool failed = false;
    // Wider than the pause a script asks for, so that a long pause saturates
    // instead of wrapping into one that is due at once.
    int64_t pauseMs = 0;
    int64_t lastYieldMs = 0;
    ScriptFunctionPtr condition;
    // The error of a failed condition, thrown inside the thread when it wakes.
    std::string pendingError;
    bool hasPendingError = false;
    int32_t id = 0;
};
