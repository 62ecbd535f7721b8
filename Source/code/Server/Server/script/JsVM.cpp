// JsVM: runtime set-up, natives and their errors, loading and calling,
// exception reports, pending jobs and the tick. Values live in JsVMValues.cpp;
// the allocator and the budget poll are JsBudgetAllocator's, the threads and
// their waits JsThreadScheduler's.
#include "script/JsVM.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "script/BudgetWatch.h"
#include "script/CallGuard.h"
#include "script/JsFunctionHandle.h"
#include "script/NativeCall.h"
#include "script/prelude/PreludeScripts.h"

// Exported by the engine but left out of its header.
extern "C" int JS_IsUncatchableError(JSContext* ctx, JSValueConst value);

namespace
{
// Natives of every engine, by the index that is their function's magic number.
std::vector<JsVM::NativeEntry>& NativeTable()
{
    static std::vector<JsVM::NativeEntry> table;
    return table;
}

int32_t NativeIndexOf(const NativeFunction* native, const std::string& nameSpace)
{
    std::vector<JsVM::NativeEntry>& table = NativeTable();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].native == native)
            return static_cast<int32_t>(i);
    table.push_back({native, nameSpace + "." + native->name});
    return static_cast<int32_t>(table.size() - 1);
}

enum ConsoleLevel
{
    LevelDebug,
    LevelInfo,
    LevelWarn,
    LevelError,
};

struct ConsoleFunction
{
    const char* name;
    ConsoleLevel level;
};

constexpr ConsoleFunction ConsoleFunctions[] = {
    {"debug", LevelDebug}, {"log", LevelInfo}, {"info", LevelInfo}, {"warn", LevelWarn}, {"error", LevelError},
};

#ifdef NDEBUG
bool strictLeakChecks = false;
#else
bool strictLeakChecks = true;
#endif

// The values of one call: most calls pass a few, which need no block of
// their own.
class CallValues
{
public:
    explicit CallValues(size_t count) : count(count)
    {
        if (count > InlineCount)
            more.resize(count);
    }
    JSValue* data() { return count > InlineCount ? more.data() : inlineValues; }
    size_t size() const { return count; }

private:
    static constexpr size_t InlineCount = 8;
    JSValue inlineValues[InlineCount];
    std::vector<JSValue> more;
    size_t count;
};

}

void JsVM::SetStrictLeakChecks(bool strict)
{
    strictLeakChecks = strict;
}

JsVM::JsVM(ScriptOwner* owner) : ScriptVM(owner)
{
    runtime = JS_NewRuntime2(&JsBudgetAllocator::Functions(), &budgetAllocator);
    budgetAllocator.SetRuntime(runtime);
    JS_SetMemoryLimit(runtime, static_cast<size_t>(JsBudgetAllocator::MemoryCeilingBytes));
    JS_SetMaxStackSize(runtime, MaxStackBytes);
    JS_SetInterruptHandler(runtime, JsBudgetAllocator::InterruptHandler, &budgetAllocator);
    // The handler is also asked at the return of every C function once the
    // deadline may have passed.
    JS_SetCallCheck(runtime, BudgetWatch::GetDueFlag());
    JS_SetHostPromiseRejectionTracker(runtime, TrackRejection, this);
    context = JS_NewContext(runtime);
    JS_SetContextOpaque(context, this);
    releaseQueue = std::make_shared<ReleaseQueue<int32_t>>();
    JSValue global = JS_GetGlobalObject(context);
    // Taken before any script runs, so that a script replacing the global
    // Error does not change the errors that natives throw.
    errorConstructor = JS_GetPropertyStr(context, global, "Error");
    JS_FreeValue(context, global);
    lengthAtom = JS_NewAtom(context, "length");
    DefineConsole();
}

JsVM::~JsVM()
{
    DrainJobsForClose();
    FreeEverything();
    FreeRuntime();
}

// Queued jobs hold script objects that the runtime frees only after it has
// counted what is left. They run once more so that they let go of them:
// interrupted at their first poll, reaching no native and logging nothing.
void JsVM::DrainJobsForClose()
{
    constexpr int MaxCloseJobs = 100'000;
    BeginClosing();
    budgetAllocator.BeginClosing();
    CallGuard guard(this);
    CallDepthScope depth(*this);
    for (int i = 0; i < MaxCloseJobs && JS_IsJobPending(runtime); ++i)
    {
        JSContext* jobContext = nullptr;
        // The context of the job: the engine's own may already be freed.
        if (JS_ExecutePendingJob(runtime, &jobContext) < 0 && jobContext)
            JS_FreeValue(jobContext, JS_GetException(jobContext));
    }
}

void JsVM::FreeEverything()
{
    for (JSValue value : values)
        JS_FreeValue(context, value);
    values.clear();
    frames.clear();
    scheduler.FreeAll();
    for (auto& [promise, reason] : unhandledRejections)
    {
        JS_FreeValue(context, promise);
        JS_FreeValue(context, reason);
    }
    unhandledRejections.clear();
    releaseQueue.reset();
    for (auto& [id, function] : functionRefs)
        JS_FreeValue(context, function);
    functionRefs.clear();
    JS_FreeValue(context, errorConstructor);
    errorConstructor = JS_UNDEFINED;
    JS_FreeAtom(context, lengthAtom);
    lengthAtom = JS_ATOM_NULL;
    JS_FreeValue(context, lastText.value);
    lastText.value = JS_UNDEFINED;
    JS_FreeAtom(context, lastFunctionName.atom);
    lastFunctionName.atom = JS_ATOM_NULL;
}

void JsVM::FreeRuntime()
{
    // While jobs are left, the functions they hold keep the context alive
    // for them.
    JS_FreeContext(context);
    CollectForClose();
    context = nullptr;
    JSMemoryUsage usage;
    JS_ComputeMemoryUsage(runtime, &usage);
    if (usage.obj_count > 0 && !strictLeakChecks)
    {
        spdlog::error("[JsVM] {} script objects of resource {} are still referenced; their runtime is left unfreed.",
                      usage.obj_count, resourceName);
        runtime = nullptr;
        return;
    }
    JS_FreeRuntime(runtime);
    runtime = nullptr;
}

// A collection queues the FinalizationRegistry callbacks of the targets that
// were freed before it; their jobs hold the callback and the held value, and
// the objects they free may be targets in turn. Collections and those jobs
// (interrupted at once, as closing runs them) take turns until a collection
// queues none, so that nothing a script left registered keeps its runtime.
void JsVM::CollectForClose()
{
    constexpr int MaxCloseCollections = 1'000;
    for (int round = 0; round < MaxCloseCollections; ++round)
    {
        // The second collection sees the targets that the first one freed.
        JS_RunGC(runtime);
        JS_RunGC(runtime);
        if (!JS_IsJobPending(runtime))
            return;
        DrainJobsForClose();
    }
}

void JsVM::DefineConsole()
{
    JSValue console = JS_NewObject(context);
    for (const ConsoleFunction& function : ConsoleFunctions)
        JS_DefinePropertyValueStr(
            context, console, function.name,
            JS_NewCFunctionMagic(context, ConsoleLog, function.name, 0, JS_CFUNC_generic_magic, function.level),
            JS_PROP_C_W_E);
    JSValue global = JS_GetGlobalObject(context);
    JS_DefinePropertyValueStr(context, global, "console", console, JS_PROP_C_W_E);
    JS_DefinePropertyValueStr(context, global, "print",
                              JS_NewCFunctionMagic(context, ConsoleLog, "print", 0, JS_CFUNC_generic_magic, LevelInfo),
                              JS_PROP_C_W_E);
    JS_FreeValue(context, global);
}

void JsVM::TrackRejection(JSContext* ctx, JSValueConst promise, JSValueConst reason, JS_BOOL handled, void* engine)
{
    auto& self = *static_cast<JsVM*>(engine);
    if (!handled)
    {
        self.unhandledRejections.emplace_back(JS_DupValue(ctx, promise), JS_DupValue(ctx, reason));
        return;
    }
    auto found = std::find_if(self.unhandledRejections.begin(), self.unhandledRejections.end(),
                              [&](const auto& entry) { return JS_VALUE_GET_PTR(entry.first) == JS_VALUE_GET_PTR(promise); });
    if (found == self.unhandledRejections.end())
        return;
    JS_FreeValue(ctx, found->first);
    JS_FreeValue(ctx, found->second);
    self.unhandledRejections.erase(found);
}

JSValue JsVM::ThrowPlainError(const std::string& message)
{
    JSValue text = JS_NewStringLen(context, message.data(), message.size());
    if (JS_IsException(text))
        return JS_EXCEPTION;
    JSValue error = JS_CallConstructor(context, errorConstructor, 1, &text);
    JS_FreeValue(context, text);
    if (JS_IsException(error))
        return JS_EXCEPTION;
    return JS_Throw(context, error);
}

JSValue JsVM::NativeTrampoline(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic)
{
    JsVM& self = Of(ctx);
    const std::vector<NativeEntry>& table = NativeTable();
    if (magic < 0 || static_cast<size_t>(magic) >= table.size())
        return self.ThrowPlainError("Unknown script function.");
    self.frames.push_back({argc, argv, self.values.size(), magic});
    NativeError error;
    int32_t rc = NativeCall::Run(table[magic].native->function, &self, error);
    size_t base = std::min(self.frames.back().base, self.values.size());
    self.frames.pop_back();
    if (rc < 0)
    {
        self.DropValuesAbove(base);
        return self.ThrowPlainError(error.text);
    }
    return self.TakeResults(base, static_cast<size_t>(rc));
}

// The last `count` values pushed since `base` are the native's results; the
// values below them are dropped. Freeing runs no script code, so the stack
// can be cut back in place.
JSValue JsVM::TakeResults(size_t base, size_t count)
{
    size_t kept = std::min(values.size() - base, count);
    size_t first = values.size() - kept;
    for (size_t i = base; i < first; ++i)
        JS_FreeValue(context, values[i]);
    JSValue result = JS_UNDEFINED;
    if (kept == 1)
        result = values[first];
    else if (kept > 1)
        result = NewArrayOf(first);
    values.resize(base);
    return result;
}

// An array of the values from `first` to the top, which it takes over; on
// failure they are freed and the exception is returned.
JSValue JsVM::NewArrayOf(size_t first)
{
    JSValue array = JS_NewArray(context);
    for (size_t i = first; i < values.size(); ++i)
    {
        if (JS_IsException(array))
            JS_FreeValue(context, values[i]);
        else
            JS_DefinePropertyValueUint32(context, array, static_cast<uint32_t>(i - first), values[i], JS_PROP_C_W_E);
    }
    return array;
}

void JsVM::DropValuesAbove(size_t base)
{
    for (size_t i = base; i < values.size(); ++i)
        JS_FreeValue(context, values[i]);
    values.resize(base);
}

JSValue JsVM::ConsoleLog(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int level)
{
    JsVM& self = Of(ctx);
    if (self.budgetAllocator.IsClosing())
        return JS_UNDEFINED;
    // A huge text is cut, and a call past its deadline logs nothing: it is
    // stopped as this returns.
    std::string line;
    for (int i = 0; i < argc && line.size() <= Utils::ScriptLogLineBound; ++i)
    {
        if (CallGuard::IsDue())
            return JS_UNDEFINED;
        if (i > 0)
            line += ' ';
        line += self.LogText(argv[i]);
    }
    Utils::CutLogLine(line);
    if (CallGuard::IsDue())
        return JS_UNDEFINED;
    switch (level)
    {
    case LevelDebug: spdlog::debug("[Script] {}: {}", self.resourceName, line); break;
    case LevelWarn: spdlog::warn("[Script] {}: {}", self.resourceName, line); break;
    case LevelError: spdlog::error("[Script] {}: {}", self.resourceName, line); break;
    default: spdlog::info("[Script] {}: {}", self.resourceName, line); break;
    }
    return JS_UNDEFINED;
}

std::string JsVM::LogText(JSValueConst value)
{
    if (JS_IsObject(value) && !JS_IsFunction(context, value))
    {
        JSValue json = JS_JSONStringify(context, value, JS_UNDEFINED, JS_UNDEFINED);
        if (JS_IsException(json))
            DiscardException();
        else if (JS_IsString(json))
        {
            std::string text;
            ToText(json, text);
            JS_FreeValue(context, json);
            return text;
        }
        else
            JS_FreeValue(context, json);
    }
    std::string text;
    if (!ToText(value, text))
        text = TypeName(value);
    return text;
}

void JsVM::RegisterNamespace(NativeRegistry::const_iterator first, NativeRegistry::const_iterator last)
{
    if (first == last)
        return;
    const std::string& nameSpace = first->first;
    JSValue global = JS_GetGlobalObject(context);
    JSValue object = JS_GetPropertyStr(context, global, nameSpace.c_str());
    if (JS_IsException(object))
        DiscardException();
    if (!JS_IsObject(object))
    {
        JS_FreeValue(context, object);
        object = JS_NewObject(context);
    }
    for (auto entry = first; entry != last; ++entry)
    {
        int32_t index = NativeIndexOf(entry->second, nameSpace);
        JSValue function = JS_NewCFunctionMagic(context, NativeTrampoline, entry->second->name.c_str(), 0,
                                                JS_CFUNC_generic_magic, index);
        JS_DefinePropertyValueStr(context, object, entry->second->name.c_str(), function, JS_PROP_C_W_E);
    }
    JS_DefinePropertyValueStr(context, global, nameSpace.c_str(), object, JS_PROP_C_W_E);
    JS_FreeValue(context, global);
}

std::string JsVM::CurrentNativeName() const
{
    if (frames.empty())
        return "?";
    const std::vector<NativeEntry>& table = NativeTable();
    size_t index = static_cast<size_t>(frames.back().native);
    return index < table.size() ? table[index].qualifiedName : "?";
}

void JsVM::ThrowError(const std::string& message)
{
    NativeCall::RecordError(message);
}

void JsVM::Initialize()
{
    for (const PreludeScript& script : GetPreludeScripts())
        if (script.scriptType == GetType())
            LoadScript(script.name, std::string(script.text));
}

JsVM::CallDepthScope::CallDepthScope(JsVM& running) : engine(running)
{
    if (engine.callDepth == 0)
        engine.budgetAllocator.ClearPendingMessage();
    ++engine.callDepth;
}

JSValue JsVM::GuardedCall(JSValueConst function, int argc, JSValueConst* argv)
{
    CallDepthScope depth(*this);
    return JS_Call(context, function, JS_UNDEFINED, argc, argv);
}

bool JsVM::LoadScript(const std::string& name, const std::string& source)
{
    bool loaded = false;
    {
        CallGuard guard(this);
        JSValue result = JS_UNDEFINED;
        {
            CallDepthScope depth(*this);
            // Text only: the engine compiles the source, it never reads bytecode.
            result = JS_Eval(context, source.c_str(), source.size(), name.c_str(), JS_EVAL_TYPE_GLOBAL);
        }
        loaded = !JS_IsException(result);
        if (!loaded)
            ReportException(fmt::format("Error loading script {}", name));
        JS_FreeValue(context, result);
    }
    return EndCall(loaded);
}

bool JsVM::CallFunction(int nargs, int nresults)
{
    size_t count = values.size();
    if (nargs < 0 || count <= static_cast<size_t>(nargs))
    {
        spdlog::error("[JsVM] CallFunction with {} arguments but only {} values on the stack (resource {}).", nargs,
                      count, resourceName);
        return false;
    }
    size_t first = count - 1 - static_cast<size_t>(nargs);
    // The function and its arguments leave the stack before the call, which
    // may push onto it.
    CallValues call(count - first);
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(first), values.end(), call.data());
    values.resize(first);
    bool called = false;
    {
        CallGuard guard(this);
        JSValue result = GuardedCall(call.data()[0], nargs, call.data() + 1);
        for (size_t i = 0; i < call.size(); ++i)
            JS_FreeValue(context, call.data()[i]);
        called = !JS_IsException(result);
        if (!called)
            ReportException("Failed to call function");
        else if (nresults >= 1)
            Push(result);
        else
            JS_FreeValue(context, result);
    }
    return EndCall(called);
}

// An export is called by the same name again and again, so the atom of the
// last short name stays made. The caller frees the answer, which is
// JS_ATOM_NULL when no atom could be made.
JSAtom JsVM::FunctionNameAtom(const std::string& name)
{
    if (lastFunctionName.atom != JS_ATOM_NULL && lastFunctionName.text == name)
        return JS_DupAtom(context, lastFunctionName.atom);
    JSAtom atom = JS_NewAtomLen(context, name.data(), name.size());
    if (atom != JS_ATOM_NULL && name.size() <= MaxKeptTextBytes)
    {
        JS_FreeAtom(context, lastFunctionName.atom);
        lastFunctionName.text = name;
        lastFunctionName.atom = JS_DupAtom(context, atom);
    }
    return atom;
}

bool JsVM::CallFunctionByName(const std::string& name, const ScriptContext::ArgumentList& args,
                              ScriptContext::ArgumentList* results)
{
    bool called = false;
    {
        CallGuard guard(this);
        JSValue global = JS_GetGlobalObject(context);
        JSAtom atom = FunctionNameAtom(name);
        JSValue function = JS_EXCEPTION;
        if (atom != JS_ATOM_NULL)
        {
            CallDepthScope depth(*this);
            function = JS_GetProperty(context, global, atom);
        }
        JS_FreeAtom(context, atom);
        JS_FreeValue(context, global);
        if (!JS_IsFunction(context, function))
        {
            if (JS_IsException(function))
                DiscardException();
            JS_FreeValue(context, function);
            return false;
        }
        CallValues converted(args.size());
        for (size_t i = 0; i < args.size(); ++i)
            converted.data()[i] = ToValue(args[i]);
        JSValue result = GuardedCall(function, static_cast<int>(args.size()), converted.data());
        JS_FreeValue(context, function);
        for (size_t i = 0; i < args.size(); ++i)
            JS_FreeValue(context, converted.data()[i]);
        called = !JS_IsException(result);
        if (!called)
            ReportException(fmt::format("Error in function {}", name));
        else if (results && !JS_IsUndefined(result))
        {
            ScriptContext::ReadBudget budget;
            ReadValue(result, results->emplace_back(), 0, budget);
        }
        JS_FreeValue(context, result);
    }
    return EndCall(called);
}

// After a guarded call from native code, once its guard has ended: the jobs
// that a call which succeeded queued run now, under a budget of their own,
// and the memory left between calls is checked.
bool JsVM::EndCall(bool called)
{
    if (called)
        RunPendingJobs();
    CheckMemoryBudget();
    return called;
}

void JsVM::DiscardException()
{
    JS_FreeValue(context, JS_GetException(context));
}

bool JsVM::ReportException(const std::string& contextText)
{
    JSValue exception = JS_GetException(context);
    bool uncatchable = JS_IsUncatchableError(context, exception);
    // A call stopped by its budget is reported with the budget's text and
    // the stack where it was stopped.
    std::string text = budgetAllocator.TakePendingMessage();
    if (text.empty())
        text = FormatReason(exception);
    else
        text += StackText(exception);
    JS_FreeValue(context, exception);
    spdlog::error("[JsVM] {} in resource {}:\n\t{}", contextText, resourceName, text);
    return uncatchable;
}

// An async function stopped by the budget rejects with the engine's own
// "interrupted" error, or with its out-of-memory error when the ceiling
// refused a block; the log names the budget instead.
std::string JsVM::FormatReason(JSValueConst reason)
{
    const std::string& blownMessage = budgetAllocator.GetBlownMessage();
    if (!blownMessage.empty() && (budgetAllocator.IsBlownNow() || JS_IsUncatchableError(context, reason)))
        return blownMessage;
    return FormatException(reason);
}

std::string JsVM::FormatException(JSValueConst exception)
{
    std::string text;
    if (!ToText(exception, text))
        text = "unknown error";
    return text + StackText(exception);
}

// The stack of an error, on lines of its own after the text; nothing for a
// value that is no error or has no stack.
std::string JsVM::StackText(JSValueConst exception)
{
    if (!JS_IsError(context, exception))
        return {};
    std::string trace;
    JSValue stack = JS_GetPropertyStr(context, exception, "stack");
    if (JS_IsException(stack))
        DiscardException();
    else if (JS_IsString(stack))
        ToText(stack, trace);
    JS_FreeValue(context, stack);
    while (!trace.empty() && (trace.back() == '\n' || trace.back() == '\r'))
        trace.pop_back();
    return trace.empty() ? std::string{} : "\n" + trace;
}

void JsVM::RunPendingJobs()
{
    if (callDepth > 0 || !runtime)
        return;
    bool pending = JS_IsJobPending(runtime);
    if (!pending && unhandledRejections.empty())
        return;
    CallGuard guard(this);
    if (pending)
    {
        CallDepthScope depth(*this);
        for (;;)
        {
            JSContext* jobContext = nullptr;
            int ran = JS_ExecutePendingJob(runtime, &jobContext);
            if (ran == 0)
                break;
            if (ran < 0)
            {
                bool budgetStop = budgetAllocator.HasPendingMessage();
                int32_t thread = scheduler.GetCurrentThread();
                std::string where = thread ? fmt::format("Error in thread ({})", thread) : "Error in async job";
                if (ReportException(where) && thread)
                    scheduler.FinishThread(thread);
                if (budgetStop)
                    break;
            }
        }
    }
    LogUnhandledRejections();
}

void JsVM::LogUnhandledRejections()
{
    if (unhandledRejections.empty())
        return;
    std::vector<std::pair<JSValue, JSValue>> rejections = std::move(unhandledRejections);
    unhandledRejections.clear();
    for (auto& [promise, reason] : rejections)
    {
        spdlog::error("[JsVM] Unhandled promise rejection in resource {}:\n\t{}", resourceName, FormatReason(reason));
        JS_FreeValue(context, promise);
        JS_FreeValue(context, reason);
    }
}

void JsVM::CheckMemoryBudget()
{
    int64_t allocatedBytes = budgetAllocator.GetAllocatedBytes();
    if (callDepth > 0 || limitExceeded || !CallGuard::IsOverMemoryBudget(allocatedBytes))
        return;
    spdlog::error("[JsVM] Script exceeded its memory budget of {} MiB in resource {} ({} MiB in use).",
                  CallGuard::MemoryBudgetMiB, resourceName, allocatedBytes / (1024 * 1024));
    limitExceeded = true;
}

int JsVM::CreateThread()
{
    return scheduler.CreateThread();
}

int JsVM::PauseThread(int64_t milliseconds)
{
    return scheduler.PauseThread(milliseconds);
}

int JsVM::WaitUntil()
{
    return scheduler.WaitUntil();
}

void JsVM::KillThread(int id)
{
    scheduler.KillThread(id);
}

bool JsVM::IsThreadAlive(int id)
{
    return scheduler.IsThreadAlive(id);
}

bool JsVM::PushFunction(const ScriptFunctionPtr& handle)
{
    const JsFunctionHandle* function = JsFunctionHandle::Of(handle, releaseQueue);
    if (!function || values.size() >= MaxStackValues)
        return false;
    auto found = functionRefs.find(function->GetId());
    if (found == functionRefs.end())
        return false;
    Push(JS_DupValue(context, found->second));
    return true;
}

void JsVM::DrainReleaseQueue()
{
    if (!releaseQueue)
        return;
    releaseQueue->DrainIfAny(drainedAt, [this](int32_t id) {
        auto found = functionRefs.find(id);
        if (found == functionRefs.end())
            return;
        JS_FreeValue(context, found->second);
        functionRefs.erase(found);
    });
}

void JsVM::Tick()
{
    DrainReleaseQueue();
    // An engine over its budget is stopped by its resource after this tick:
    // its jobs and threads would only get a fresh budget to run over.
    if (!limitExceeded)
        RunPendingJobs();
    scheduler.ProcessThreads();
    CheckMemoryBudget();
}
