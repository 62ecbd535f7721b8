#include "script/JsThreadScheduler.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "script/CallGuard.h"
#include "script/JsVM.h"

// Threads and waits are appended with ascending ids and removed without
// reordering the rest, so both lists stay sorted by id. A lookup first tries
// the position where the record was last seen, which holds until a record
// before it is removed.
JsThreadScheduler::ThreadRecord* JsThreadScheduler::FindThread(int32_t id)
{
    if (threadHint < threads.size() && threads[threadHint].id == id)
        return &threads[threadHint];
    auto found = std::lower_bound(threads.begin(), threads.end(), id,
                                  [](const ThreadRecord& thread, int32_t key) { return thread.id < key; });
    if (found == threads.end() || found->id != id)
        return nullptr;
    threadHint = static_cast<size_t>(found - threads.begin());
    return &*found;
}

// A wait taken out during the tick step leaves a hole that is not found.
JsThreadScheduler::WaitRecord* JsThreadScheduler::FindWait(int32_t id, size_t hint)
{
    if (hint < waits.size() && waits[hint].id == id)
        return waits[hint].taken ? nullptr : &waits[hint];
    auto found = std::lower_bound(waits.begin(), waits.end(), id,
                                  [](const WaitRecord& wait, int32_t key) { return wait.id < key; });
    return found != waits.end() && found->id == id && !found->taken ? &*found : nullptr;
}

void JsThreadScheduler::FinishThread(int32_t id)
{
    if (ThreadRecord* thread = FindThread(id))
        thread->finished = true;
}

void JsThreadScheduler::FreeAll()
{
    for (ThreadRecord& thread : threads)
        FreeThread(thread);
    threads.clear();
    for (WaitRecord& wait : waits)
        FreeWait(wait);
    waits.clear();
}

void JsThreadScheduler::FreeThread(ThreadRecord& thread)
{
    JS_FreeValue(engine.context, thread.function);
    thread.function = JS_UNDEFINED;
    for (JSValue argument : thread.arguments)
        JS_FreeValue(engine.context, argument);
    thread.arguments.clear();
}

void JsThreadScheduler::FreeWait(WaitRecord& wait)
{
    JS_FreeValue(engine.context, wait.promise);
    JS_FreeValue(engine.context, wait.condition);
    wait.promise = wait.condition = JS_UNDEFINED;
}

int JsThreadScheduler::CreateThread()
{
    JSValueConst function = engine.Argument(1);
    if (!JS_IsFunction(engine.context, function))
    {
        engine.ArgError(1, "function");
        return -1;
    }
    ThreadRecord thread;
    thread.id = nextThreadId++;
    thread.function = JS_DupValue(engine.context, function);
    for (int index = 2; index <= engine.GetArgCount(); ++index)
        thread.arguments.push_back(JS_DupValue(engine.context, engine.Argument(index)));
    threads.push_back(std::move(thread));
    spdlog::debug("[JsVM] Created thread ({}) for resource {}.", threads.back().id, engine.resourceName);
    return threads.back().id;
}

bool JsThreadScheduler::CreateWait(WaitKind kind, int64_t milliseconds, JSValueConst condition)
{
    JSValue promise = JS_NewPendingPromise(engine.context);
    if (JS_IsException(promise))
    {
        engine.DiscardException();
        engine.ThrowError("Failed to create a promise.");
        return false;
    }
    // A killed thread stops at its next await: the promise it gets never
    // settles. Code that a finished thread left running (an async callback
    // it did not await) was not killed: its waits belong to no thread.
    const ThreadRecord* current = currentThread != 0 ? FindThread(currentThread) : nullptr;
    if (current && current->killed)
    {
        engine.Push(promise);
        return true;
    }
    const bool owned = current && !current->finished;
    WaitRecord wait;
    wait.id = nextWaitId++;
    wait.kind = kind;
    wait.owner = owned ? currentThread : 0;
    // FindThread has just found the owner, when there is one, there.
    wait.ownerHint = owned ? threadHint : SIZE_MAX;
    wait.due = Utils::GetTimeMs() + std::max<int64_t>(milliseconds, 0);
    wait.promise = JS_DupValue(engine.context, promise);
    wait.condition = JS_DupValue(engine.context, condition);
    waits.push_back(wait);
    engine.Push(promise);
    return true;
}

int JsThreadScheduler::PauseThread(int64_t milliseconds)
{
    return CreateWait(Pause, milliseconds, JS_UNDEFINED) ? 1 : -1;
}

int JsThreadScheduler::WaitUntil()
{
    JSValueConst condition = engine.Argument(1);
    if (!JS_IsFunction(engine.context, condition))
    {
        engine.ArgError(1, "function");
        return -1;
    }
    return CreateWait(Until, 0, condition) ? 1 : -1;
}

void JsThreadScheduler::RemoveWaitsOf(int32_t owner)
{
    for (WaitRecord& wait : waits)
        if (wait.owner == owner)
            FreeWait(wait);
    std::erase_if(waits, [owner](const WaitRecord& wait) { return wait.owner == owner; });
}

void JsThreadScheduler::KillThread(int id)
{
    ThreadRecord* thread = FindThread(id);
    if (!thread || thread->killed || thread->finished)
        return;
    spdlog::debug("[JsVM] Killing thread ({}).", id);
    thread->killed = true;
    RemoveWaitsOf(id);
}

bool JsThreadScheduler::IsThreadAlive(int id)
{
    const ThreadRecord* thread = FindThread(id);
    return thread && !thread->finished && !thread->killed;
}

JSValue JsThreadScheduler::ThreadSettled(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int rejected,
                                         JSValue* data)
{
    JsVM& self = JsVM::Of(ctx);
    int32_t id = JS_VALUE_GET_INT(data[0]);
    if (rejected && !self.budgetAllocator.IsClosing())
        spdlog::error("[JsVM] Error in thread ({}) in resource {}:\n\t{}", id, self.resourceName,
                      self.FormatReason(argc > 0 ? argv[0] : JS_UNDEFINED));
    self.scheduler.FinishThread(id);
    return JS_UNDEFINED;
}

// The thread ends when the promise of its async function settles.
bool JsThreadScheduler::AwaitThread(int32_t id, JSValueConst promise)
{
    JSValue idValue = JS_NewInt32(engine.context, id);
    JSValue handlers[2] = {JS_NewCFunctionData(engine.context, ThreadSettled, 1, 0, 1, &idValue),
                           JS_NewCFunctionData(engine.context, ThreadSettled, 1, 1, 1, &idValue)};
    JSValue then = JS_GetPropertyStr(engine.context, promise, "then");
    bool attached = false;
    if (!JS_IsException(handlers[0]) && !JS_IsException(handlers[1]) && JS_IsFunction(engine.context, then))
    {
        JSValue derived = JS_UNDEFINED;
        {
            JsVM::CallDepthScope depth(engine);
            derived = JS_Call(engine.context, then, promise, 2, handlers);
        }
        attached = !JS_IsException(derived);
        JS_FreeValue(engine.context, derived);
    }
    if (!attached && JS_HasException(engine.context))
        engine.ReportException(fmt::format("Error in thread ({})", id));
    JS_FreeValue(engine.context, then);
    JS_FreeValue(engine.context, handlers[0]);
    JS_FreeValue(engine.context, handlers[1]);
    return attached;
}

void JsThreadScheduler::StartThread(size_t position)
{
    ThreadRecord& thread = threads[position];
    thread.started = true;
    int32_t id = thread.id;
    // Own references: the thread may be killed and its record freed while it runs.
    JSValue function = JS_DupValue(engine.context, thread.function);
    std::vector<JSValue> arguments;
    for (JSValue argument : thread.arguments)
        arguments.push_back(JS_DupValue(engine.context, argument));
    currentThread = id;
    {
        CallGuard guard(&engine);
        JSValue result = engine.GuardedCall(function, static_cast<int>(arguments.size()), arguments.data());
        JS_FreeValue(engine.context, function);
        for (JSValue argument : arguments)
            JS_FreeValue(engine.context, argument);
        if (JS_IsException(result))
        {
            engine.ReportException(fmt::format("Error in thread ({})", id));
            FinishThread(id);
        }
        else if (JS_PromiseState(engine.context, result) < 0 || !AwaitThread(id, result))
            FinishThread(id);
        JS_FreeValue(engine.context, result);
    }
    engine.RunPendingJobs();
    currentThread = 0;
    engine.CheckMemoryBudget();
}

// Settling runs no script code: it queues the awaiting code as jobs, and
// fails only when the engine has no memory left to queue them.
void JsThreadScheduler::SettlePromise(JSValueConst promise, bool rejected, JSValueConst value)
{
    JS_SettlePromise(engine.context, promise, rejected, value);
    if (JS_HasException(engine.context))
        engine.ReportException("Error resuming thread");
}

void JsThreadScheduler::ResumeWait(WaitRecord& wait)
{
    currentThread = wait.owner;
    threadHint = wait.ownerHint;
    if (wait.kind == Pause)
    {
        // Settling a pause runs no script code, so the jobs that go on with
        // the awaiting code are all the call there is: one guard measures
        // both, and the nested guard of the drain reads no clock.
        CallGuard guard(&engine);
        SettlePromise(wait.promise, false, JS_UNDEFINED);
        engine.RunPendingJobs();
    }
    else
    {
        {
            CallGuard guard(&engine);
            JSValue result = engine.GuardedCall(wait.condition, 0, nullptr);
            if (JS_IsException(result))
            {
                // The awaiting code sees the condition's own exception.
                JSValue exception = JS_GetException(engine.context);
                SettlePromise(wait.promise, true, exception);
                JS_FreeValue(engine.context, exception);
                wait.due = -1;
            }
            else
            {
                bool holds = JS_ToBool(engine.context, result) > 0;
                JS_FreeValue(engine.context, result);
                if (holds && FindWait(wait.id))
                {
                    SettlePromise(wait.promise, false, JS_UNDEFINED);
                    wait.due = -1;
                }
            }
        }
        // The condition is script code with a budget of its own; so are the
        // jobs after it.
        engine.RunPendingJobs();
    }
    currentThread = 0;
    engine.CheckMemoryBudget();
}

// The due waits are settled in list order. A pause leaves the list before
// it is settled; a wait-until stays listed while its condition runs, so that
// a kill made by the condition can remove it. Taken waits leave holes until
// the step ends, so that settling each is not a shift of the whole list.
void JsThreadScheduler::SettleDueWaits(int64_t now)
{
    std::vector<std::pair<int32_t, size_t>> due;
    for (size_t i = 0; i < waits.size(); ++i)
        if (waits[i].due <= now)
            due.emplace_back(waits[i].id, i);
    for (auto [id, position] : due)
    {
        if (engine.limitExceeded)
            break;
        if (WaitRecord* found = FindWait(id, position))
            SettleWait(*found);
    }
    std::erase_if(waits, [](const WaitRecord& wait) { return wait.taken; });
}

void JsThreadScheduler::SettleWait(WaitRecord& listed)
{
    int32_t id = listed.id;
    if (listed.kind == Pause)
    {
        WaitRecord wait = TakeWait(listed);
        ResumeWait(wait);
        FreeWait(wait);
        return;
    }
    WaitRecord copy = listed;
    copy.promise = JS_DupValue(engine.context, copy.promise);
    copy.condition = JS_DupValue(engine.context, copy.condition);
    ResumeWait(copy);
    WaitRecord* settled = copy.due == -1 ? FindWait(id) : nullptr;
    if (settled)
    {
        FreeWait(*settled);
        settled->taken = true;
    }
    FreeWait(copy);
}

// Moves the wait's references out and leaves a hole in its place.
JsThreadScheduler::WaitRecord JsThreadScheduler::TakeWait(WaitRecord& listed)
{
    WaitRecord wait = listed;
    listed.promise = listed.condition = JS_UNDEFINED;
    listed.taken = true;
    return wait;
}

void JsThreadScheduler::ProcessThreads()
{
    if (engine.callDepth > 0 || engine.limitExceeded)
        return;
    int64_t now = Utils::GetTimeMs();
    size_t existing = threads.size();
    SettleDueWaits(now);
    // Threads made during this step start on the next one.
    for (size_t i = 0; i < existing && i < threads.size() && !engine.limitExceeded; ++i)
        if (!threads[i].started && !threads[i].killed)
            StartThread(i);
    if (engine.limitExceeded)
        return;
    auto ended = std::stable_partition(threads.begin(), threads.end(),
                                       [](const ThreadRecord& t) { return !t.killed && !t.finished; });
    for (auto thread = ended; thread != threads.end(); ++thread)
    {
        spdlog::debug("[JsVM] Destroying thread ({}).", thread->id);
        FreeThread(*thread);
    }
    threads.erase(ended, threads.end());
}
