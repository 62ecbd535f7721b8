// JsVM: the JavaScript engine of a resource behind the ScriptVM interface, one
// QuickJS runtime and context. QuickJS hands a native its arguments as an array
// and takes one value back, so the engine keeps its own value stack and a
// stack of native frames for the 1-based getters and the pushers. Script
// threads are plain calls, mostly of async functions; their pauses and waits
// are promises that the tick settles. Main thread only, except that a
// JsFunctionHandle may be dropped on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C"
{
#include <quickjs.h>
}

#include "script/ReleaseQueue.h"
#include "script/ScriptVM.h"

class JsVM : public ScriptVM
{
public:
    struct NativeFrame
    {
        int32_t argc = 0;
        JSValueConst* argv = nullptr;
        size_t base = 0;
        int32_t native = -1;
    };

    struct NativeEntry
    {
        const NativeFunction* native = nullptr;
        std::string qualifiedName;
    };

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

    static constexpr int64_t MemoryCeilingBytes = int64_t{320} * 1024 * 1024;
    static constexpr size_t MaxStackBytes = 256 * 1024;
    // The value stack is as bounded as a Lua stack: a call whose arguments
    // would take it further is refused before anything is pushed for it.
    static constexpr size_t MaxStackValues = 1'000'000;

    explicit JsVM(Resource* owner);
    ~JsVM() override;

    int GetType() const override { return 2; }
    bool SupportsArrays() const override { return true; }
    bool SupportsMultipleReturns() const override { return false; }

    void Initialize() override;
    bool LoadScript(const std::string& name, const std::string& source) override;

    int GetArgCount() override;
    ScriptContext::ArgumentType GetArgType(int index) override;
    bool GetInt(int index, int32_t& out) override;
    bool GetUInt(int index, uint32_t& out) override;
    bool GetInt64(int index, int64_t& out) override;
    bool GetFloat(int index, float& out) override;
    bool GetBool(int index, bool& out) override;
    bool GetString(int index, std::string& out) override;
    bool GetFunction(int index, ScriptFunctionPtr& out) override;
    bool GetStringMap(int index, std::map<std::string, std::string>& out) override;

    void PushBool(bool value) override;
    void PushInt(int32_t value) override;
    void PushUInt(uint32_t value) override;
    void PushFloat(float value) override;
    void PushString(const char* text) override;
    void PushString(const std::string& text) override;
    void PushInt64(int64_t value) override;
    void PushUInt64(uint64_t value) override;
    void NewArray() override;
    void SetIndex(int position) override;

    void GetArgument(int index, ScriptContext::Argument& out, int depth) override;
    bool GetArgumentList(int index, ScriptContext::ArgumentList& out) override;
    bool PushArgument(const ScriptContext::Argument& value) override;
    void PushTable(const ScriptContext::Table& table) override;
    void PushArray(const ScriptContext::Array& array) override;

    void RegisterNamespace(NativeRegistry::const_iterator first, NativeRegistry::const_iterator last) override;

    bool PushFunction(const ScriptFunctionPtr& handle) override;
    bool CallFunction(int nargs, int nresults) override;
    bool CallFunctionByName(const std::string& name, const ScriptContext::ArgumentList& args,
                            ScriptContext::ArgumentList* results) override;
    int64_t GetMemoryUsage() override { return allocatedBytes; }
    void PopValues(int count) override;

    int CreateThread() override;
    int PauseThread(int64_t milliseconds) override;
    int WaitUntil() override;
    void KillThread(int id) override;
    bool IsThreadAlive(int id) override;

    void ThrowError(const std::string& message) override;
    void Tick() override;

    JSContext* GetContext() const { return context; }

    // Freeing a runtime that still holds an object ends the process in the
    // engine's own check. Tests keep that check, since it finds leaks; a
    // server leaves such a runtime unfreed and logs it instead.
    static void SetStrictLeakChecks(bool strict);

private:
    static void* Allocate(JSMallocState* state, size_t size);
    static void Free(JSMallocState* state, void* block);
    static void* Reallocate(JSMallocState* state, void* block, size_t size);
    static size_t UsableSize(const void* block);
    static int InterruptHandler(JSRuntime* runtime, void* engine);
    static void TrackRejection(JSContext* ctx, JSValueConst promise, JSValueConst reason, JS_BOOL handled,
                               void* engine);
    static JSValue NativeTrampoline(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic);
    static JSValue ConsoleLog(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int level);
    static JSValue ThreadSettled(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int rejected,
                                 JSValue* data);
    static JsVM& Of(JSContext* ctx) { return *static_cast<JsVM*>(JS_GetContextOpaque(ctx)); }

    // Allocator helpers: whether a new block of `growth` bytes must be
    // refused, and the bookkeeping of blocks gained and lost.
    bool AdmitsBlock(JSMallocState* state, size_t growth);
    bool RefusesBlock(JSMallocState* state, size_t growth);
    bool MarksOverBudget(bool pastCeiling);
    void MarkOverBudget(bool byTime);
    bool IsBlownNow() const;

    JSValue TakeResults(size_t base, size_t count);
    JSValue NewArrayOf(size_t first);
    void DropValuesAbove(size_t base);
    void DefineConsole();
    std::string LogText(JSValueConst value);
    JSValue ThrowPlainError(const std::string& message);
    void EnterCall();
    void DrainJobsForClose();
    void FreeEverything();
    void FreeRuntime();

    // Guarded calls: every entry into script code goes through one of these.
    JSValue GuardedCall(JSValueConst function, int argc, JSValueConst* argv);
    JSAtom FunctionNameAtom(const std::string& name);
    bool ReportException(const std::string& contextText);
    std::string FormatException(JSValueConst exception);
    std::string FormatReason(JSValueConst reason);
    void DiscardException();
    void RunPendingJobs();
    void LogUnhandledRejections();
    void CheckMemoryBudget();
    void DrainReleaseQueue();

    // Values and arguments (JsVMValues.cpp).
    bool Push(JSValue value);
    JSValue KeepText(const char* text, JSValue value);
    void FreePropertyEnum(JSPropertyEnum* properties, uint32_t count);
    bool KeyText(const ScriptContext::Argument& key, std::string& out);
    static bool IsSequence(const ScriptContext::Table& table);
    JSValueConst Argument(int index) const;
    bool IsArgument(int index) const;
    const char* TypeName(JSValueConst value) const;
    std::string CurrentNativeName() const;
    void ArgError(int index, const char* expected);
    // A number argument as a double; refused as "number" otherwise.
    bool GetNumber(int index, double& out);
    bool ToText(JSValueConst value, std::string& out);
    void ReadValue(JSValueConst value, ScriptContext::Argument& out, int depth, ScriptContext::ReadBudget& budget);
    void ReadArray(JSValueConst array, ScriptContext::Array& out, int depth, ScriptContext::ReadBudget& budget);
    void ReadObject(JSValueConst object, ScriptContext::Table& out, int depth, ScriptContext::ReadBudget& budget);
    bool ReadLength(JSValueConst array, int64_t& length);
    JSValue ToValue(const ScriptContext::Argument& value);
    JSValue ToTable(const ScriptContext::Table& table);
    JSValue ToArray(const ScriptContext::Array& array);
    void DefineOwn(JSValueConst object, const std::string& key, JSValue value);

    // Threads and waits (JsVMThreads.cpp).
    bool CreateWait(WaitKind kind, int64_t milliseconds, JSValueConst condition);
    void StartThread(size_t position);
    bool AwaitThread(int32_t id, JSValueConst promise);
    void SettleDueWaits(int64_t now);
    void SettleWait(WaitRecord& listed);
    WaitRecord TakeWait(WaitRecord& listed);
    WaitRecord* FindWait(int32_t id, size_t hint = SIZE_MAX);
    void ResumeWait(WaitRecord& wait);
    void ProcessThreads();
    ThreadRecord* FindThread(int32_t id);
    void FinishThread(int32_t id);
    void FreeWait(WaitRecord& wait);
    void FreeThread(ThreadRecord& thread);
    void SettlePromise(JSValueConst promise, bool rejected, JSValueConst value);
    void RemoveWaitsOf(int32_t owner);

    int64_t allocatedBytes = 0;
    JSRuntime* runtime = nullptr;
    JSContext* context = nullptr;
    std::vector<JSValue> values;
    std::vector<NativeFrame> frames;
    int32_t callDepth = 0;
    std::string pendingNativeError;
    bool nativeErrorSet = false;
    std::string pendingBudgetMessage;
    std::unordered_map<int32_t, JSValue> functionRefs;
    int32_t nextRefId = 1;
    // Reference ids of dropped function handles.
    std::shared_ptr<ReleaseQueue<int32_t>> releaseQueue;
    uint64_t drainedAt = 0;
    std::vector<std::pair<JSValue, JSValue>> unhandledRejections;
    std::vector<ThreadRecord> threads;
    std::vector<WaitRecord> waits;
    int32_t nextThreadId = 1;
    int32_t nextWaitId = 1;
    int32_t currentThread = 0;
    size_t threadHint = SIZE_MAX;
    JSValue errorConstructor = JS_UNDEFINED;
    // The last short text pushed from a C string, see PushString.
    static constexpr size_t MaxKeptTextBytes = 64;
    struct
    {
        std::string text;
        JSValue value = JS_UNDEFINED;
    } lastText;
    // The atom of the last global function called by name, see
    // FunctionNameAtom.
    struct
    {
        std::string text;
        JSAtom atom = JS_ATOM_NULL;
    } lastFunctionName;
    // Made once: every array read asks for its length.
    JSAtom lengthAtom = JS_ATOM_NULL;

    // The outermost guarded call in which this engine ran over a budget: the
    // handler then interrupts at every poll until that call ends, so that a
    // script cannot go on by catching the rejection of an interrupted async
    // function. The message stays for those rejections, which are logged
    // after the pending message has been taken.
    uint64_t blownCall = 0;
    std::string blownMessage;
    // Counts blocks between two looks at the clock: a long built-in call that
    // allocates as it goes (a join, a stringify) meets its deadline there.
    uint32_t blocksSinceClock = 0;
    bool closing = false;
};
