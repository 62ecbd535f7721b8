// SquirrelThread: one script thread of a Squirrel resource, a Squirrel thread
// of the resource's machine that runs over many server ticks. It is an engine
// of its own for the natives called inside it (they find it through the state
// map), but its main SquirrelVM owns it and steps it on the tick.
#pragma once

#include <cstdint>
#include <string>

#include "script/SquirrelVM.h"

// The clock of one stepping of the threads. Reading it costs more than a whole
// wake-up of an empty timer on some machines, so it is read when first asked
// and then again only after a script has run: what runs between two scripts
// is bookkeeping, far shorter than the milliseconds the pauses count.
class StepClock
{
public:
    int64_t Now();
    // A script ran: the next question reads the clock again.
    void Advance() { known = false; }

private:
    int64_t now = 0;
    bool known = false;
};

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
    void FirstCall(StepClock& clock);
    // One step on the parent's tick; false once the thread has returned or failed.
    bool Resume(StepClock& clock);

private:
    // Whether the thread is due: the condition holds, or failed and left the
    // error that the thread then raises at its wait.
    bool CheckWaitCondition();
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
    // Wider than the pause a script asks for, so that a long pause saturates
    // instead of wrapping into one that is due at once.
    int64_t pauseMs = 0;
    int64_t lastYieldMs = 0;
    ScriptFunctionPtr condition;
    bool hasPendingError = false;
    int32_t id = 0;
    // The error of a failed condition, thrown inside the thread when it wakes;
    // after the fields that every step reads, which then share fewer lines.
    std::string pendingError;
};
