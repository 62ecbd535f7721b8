// LuaThread: one script thread of a Lua resource, a coroutine of the resource's
// state that runs over many server ticks. It is an engine of its own for the
// natives called inside it (they find it through the state map), but its main
// LuaVM owns it, steps it on the tick and keeps its budget and statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "script/LuaVM.h"

class LuaThread : public LuaVM
{
public:
    // Moves the whole stack of `source` (the function, then its arguments)
    // onto a new coroutine of the parent's state.
    LuaThread(LuaVM& parent, lua_State* source);
    ~LuaThread() override;

    int PauseThread(int milliseconds) override;
    int WaitUntil() override;

    // False when the coroutine's stack could not grow to take the function
    // and its arguments; such a thread must not be added.
    bool IsReady() const { return ready; }
    int32_t GetId() const { return id; }
    void SetId(int32_t threadId) { id = threadId; }

    // One step on the parent's tick at `nowMs` (Utils::GetTimeMs); false once
    // the thread has returned or failed.
    bool Resume(int64_t nowMs);
    // When its pause ends, in Utils::GetTimeMs; the lowest value while it has
    // to be resumed or asked on every tick (not started, waiting on a condition).
    int64_t GetDueMs() const;
    int64_t GetLastYieldMs() const { return lastYieldMs; }
    // Runs the to-be-closed variables still pending in a killed thread.
    void Close();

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
    int64_t lastYieldMs = 0;
    int64_t pauseMs = 0;
    int conditionRef;
    int32_t id = 0;
    bool started = false;
    bool ready = false;
};
