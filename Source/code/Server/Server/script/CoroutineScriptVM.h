// CoroutineScriptVM: the engines whose script threads are coroutines of their
// own, which a native suspends and the tick resumes (Lua, Squirrel). A
// resource's main engine keeps the resource's thread table and steps it on its
// tick; each script thread is an engine of this kind too, whose thread
// operations go to the main engine's table. How a thread is made and how it
// suspends is each engine's own.
#pragma once

#include <cstdint>
#include <memory>

#include "script/ScriptThreadTable.h"
#include "script/ScriptVM.h"

class CoroutineScriptVM : public ScriptVM
{
public:
    // How the engine names itself in its log lines, and what it tells a
    // script that pauses or waits outside a thread.
    struct Texts
    {
        const char* engineTag;
        const char* threadTag;
        const char* pauseOutsideThread;
        const char* waitOutsideThread;
    };

    // Outside a script thread there is nothing to suspend: the engine's own
    // error. A script thread suspends instead.
    int PauseThread(int64_t milliseconds) override;
    int WaitUntil() override;
    void KillThread(int id) final;
    bool IsThreadAlive(int id) final;
    // The main engine's tick: released references, then the threads. A script
    // thread's tick does nothing.
    void Tick() final;

protected:
    CoroutineScriptVM(ScriptOwner* owner, const Texts& texts);
    // The engine part of a script thread of `main`.
    explicit CoroutineScriptVM(CoroutineScriptVM& main);

    bool IsMain() const { return threadOwner == this; }
    // The main engine's end, from its destructor: natives are refused from
    // here on, so that the script code that closing runs (finalizers) starts
    // no thread in the table emptied next, nor anything else that would
    // outlive the state; the threads release their references in the state,
    // which then closes. A script thread's engine closes nothing.
    void CloseMain();
    virtual void CloseState() = 0;
    // Hands a new thread to the main engine's table; its id.
    int32_t AddThread(std::unique_ptr<ScriptThread> thread);
    virtual void DrainReleaseQueue() = 0;

private:
    const Texts& texts;
    CoroutineScriptVM* threadOwner;
    // Only the main engine's table holds any.
    ScriptThreadTable threads;
};
