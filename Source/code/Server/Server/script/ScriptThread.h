// ScriptThread: what the thread table asks of one script thread of an engine
// that suspends and resumes its threads itself (a Lua coroutine, a Squirrel
// thread). The thread is also an engine of its own for the natives called in
// it; this is only its part in the stepping.
#pragma once

#include <cstdint>

#include "script/StepClock.h"

class ScriptThread
{
public:
    virtual ~ScriptThread() = default;

    // One step on the main engine's tick, taken when the thread is due; false
    // once it has returned or failed. A step that ran script code advances
    // the clock.
    virtual bool Step(StepClock& clock) = 0;
    // When the pause the thread is in ends, in Utils::GetTimeMs; INT64_MIN
    // while it is to be stepped on every tick (not started, waiting on a
    // condition, ended).
    virtual int64_t GetDueMs() const = 0;
    // A killed thread's last step: it runs no further, but what the engine
    // owes the script on leaving (Lua's to-be-closed variables) runs now.
    virtual void Close() {}
};
