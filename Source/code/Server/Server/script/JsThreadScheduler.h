// JsThreadScheduler: the script threads of a JavaScript resource and their
// waits. JavaScript has no coroutine that a native could suspend, so a thread
// is one call of its function, usually an async one; Thread.Pause and
// Thread.WaitUntil hand out promises that the tick settles, and the thread goes
// on where it awaited them. Thread ids count from 1. Part of its JsVM, whose
// guarded calls, pending jobs and reports it uses. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C"
{
#include <quickjs.h>
}

class JsVM;

class JsThreadScheduler
{
public:
    enum WaitKind : int32_t
    {
        Pause = 0,
        Until = 1,
    };

    struct ThreadRecord
    {
        int32_t id = 0;
        JSValue function = JS_UNDEFINED;
        std::vector<JSValue> arguments;
        bool started = false;
        bool finished = false;
        bool killed = false;
    };

    struct WaitRecord
    {
        int32_t id = 0;
        WaitKind kind = Pause;
        int32_t owner = 0;
        int64_t due = 0;
        // Settled by the engine itself, so it needs no resolving functions.
        JSValue promise = JS_UNDEFINED;
        JSValue condition = JS_UNDEFINED;
        // Settled during the running tick step; dropped at its end.
        bool taken = false;
        // Where the owner's record was when the wait was made.
        size_t ownerHint = SIZE_MAX;
    };

    explicit JsThreadScheduler(JsVM& engine) : engine(engine) {}
    JsThreadScheduler(const JsThreadScheduler&) = delete;
    JsThreadScheduler& operator=(const JsThreadScheduler&) = delete;

    // The thread operations of the engine, for the running native.
    int CreateThread();
    int PauseThread(int64_t milliseconds);
    int WaitUntil();
    void KillThread(int id);
    bool IsThreadAlive(int id);

    // The thread step of the engine's tick: the due waits are settled, the
    // threads made before this step start, the ended ones go.
    void ProcessThreads();
    // The thread whose code the engine runs now; 0 for none.
    int32_t GetCurrentThread() const { return currentThread; }
    void FinishThread(int32_t id);
    // Frees every value the threads and waits hold, before the runtime goes.
    void FreeAll();

private:
    static JSValue ThreadSettled(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int rejected,
                                 JSValue* data);

    bool CreateWait(WaitKind kind, int64_t milliseconds, JSValueConst condition);
    void StartThread(size_t position);
    bool AwaitThread(int32_t id, JSValueConst promise);
    void SettleDueWaits(int64_t now);
    void SettleWait(WaitRecord& listed);
    WaitRecord TakeWait(WaitRecord& listed);
    WaitRecord* FindWait(int32_t id, size_t hint = SIZE_MAX);
    void ResumeWait(WaitRecord& wait);
    ThreadRecord* FindThread(int32_t id);
    void FreeWait(WaitRecord& wait);
    void FreeThread(ThreadRecord& thread);
    void SettlePromise(JSValueConst promise, bool rejected, JSValueConst value);
    void RemoveWaitsOf(int32_t owner);

    JsVM& engine;
    // In creation order, so sorted by id.
    std::vector<ThreadRecord> threads;
    std::vector<WaitRecord> waits;
    int32_t nextThreadId = 1;
    int32_t nextWaitId = 1;
    int32_t currentThread = 0;
    size_t threadHint = SIZE_MAX;
};
