// LuaThread: one script thread of a Lua resource, a coroutine of the resource's
// state that runs over many server ticks. It is an engine of its own for the
// natives called inside it (they find it through the state map), but its main
// LuaVM owns it in its thread table, steps it on the tick and keeps its budget
// and statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "script/LuaVM.h"
#include "script/ScriptThread.h"

class LuaThread : public LuaVM, public ScriptThread
{
public:
    // Moves the whole stack of `source` (the function, then its arguments)
    // onto a new coroutine of the parent's state.
    LuaThread(LuaVM& parent, lua_State* source);
    ~LuaThread() override;

    int PauseThread(int64_t milliseconds) override;
    int WaitUntil() override;

    // False when the coroutine's stack could not grow to take the function
    // and its arguments; such a thread must not be added.
    bool IsReady() const { return ready; }

    bool Step(StepClock& clock) override;
    int64_t GetDueMs() const override;
    // Runs the to-be-closed variables still pending in a killed thread.
    void Close() override;

private:
    // Whether the thread is due: the condition holds, or raised the error that
    // is then pushed for the thread to raise (resumeArgs 1).
    bool CheckWaitCondition(int& resumeArgs);
    // Closes the coroutine; the error of a to-be-closed variable, if any.
    std::optional<std::string> CloseCoroutine();
    void ReleaseThreadRef();
    void ReleaseCondition();

    LuaVM* parent;
    int threadRef;
    // Read only while a positive pause runs.
    int64_t lastYieldMs = 0;
    int64_t pauseMs = 0;
    int conditionRef;
    bool started = false;
    bool ready = false;
};
