// JsVM: the JavaScript engine of a resource behind the ScriptVM interface, one
// QuickJS runtime and context. QuickJS hands a native its arguments as an array
// and takes one value back, so the engine keeps its own value stack and a
// stack of native frames for the 1-based getters and the pushers. Its
// allocator and budget poll (JsBudgetAllocator) and its script threads
// (JsThreadScheduler) are parts of their own. Main thread only, except that a
// JsFunctionHandle may be dropped on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C"
{
#include <quickjs.h>
}

#include "script/AddressSanitizer.h"
#include "script/JsBudgetAllocator.h"
#include "script/JsThreadScheduler.h"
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

    // The C stack that script calls may take; the address sanitizer's larger
    // frames get room for as deep a nest of calls.
    static constexpr size_t MaxStackBytes = 256 * 1024 * (AddressSanitized ? 4 : 1);
    // The value stack is as bounded as a Lua stack: a call whose arguments
    // would take it further is refused before anything is pushed for it.
    static constexpr size_t MaxStackValues = 1'000'000;

    explicit JsVM(ScriptOwner* owner);
    ~JsVM() override;

    ScriptType::Id GetType() const override { return ScriptType::JavaScript; }
    bool SupportsArrays() const override { return true; }
    bool SupportsMultipleReturns() const override { return false; }

    void Initialize() override;
    bool LoadScript(const std::string& name, const std::string& source) override;

    int GetArgCount() override;
    ScriptContext::ArgumentType GetArgType(int index) override;
    bool GetInt(int index, int32_t& out) override;
    bool GetInt64(int index, int64_t& out) override;
    bool GetFloat(int index, float& out) override;
    bool GetBool(int index, bool& out) override;
    bool GetString(int index, std::string& out) override;
    bool GetFunction(int index, ScriptFunctionPtr& out) override;
    bool GetStringMap(int index, std::map<std::string, std::string>& out) override;

    void PushBool(bool value) override;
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
    int64_t GetMemoryUsage() override { return budgetAllocator.GetAllocatedBytes(); }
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
    static void TrackRejection(JSContext* ctx, JSValueConst promise, JSValueConst reason, JS_BOOL handled,
                               void* engine);
    static JSValue NativeTrampoline(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic);
    static JSValue ConsoleLog(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int level);
    static JsVM& Of(JSContext* ctx) { return *static_cast<JsVM*>(JS_GetContextOpaque(ctx)); }

    JSValue TakeResults(size_t base, size_t count);
    JSValue NewArrayOf(size_t first);
    void DropValuesAbove(size_t base);
    void DefineConsole();
    std::string LogText(JSValueConst value);
    JSValue ThrowPlainError(const std::string& message);
    // Raised while native code runs code of the runtime, for as long as the
    // scope lives: jobs wait till the outermost such run ends, and its start
    // forgets the budget text of an earlier call.
    class CallDepthScope
    {
    public:
        explicit CallDepthScope(JsVM& engine);
        ~CallDepthScope() { --engine.callDepth; }
        CallDepthScope(const CallDepthScope&) = delete;
        CallDepthScope& operator=(const CallDepthScope&) = delete;

    private:
        JsVM& engine;
    };
    void DrainJobsForClose();
    void FreeEverything();
    void FreeRuntime();
    void CollectForClose();

    // Guarded calls: every entry into script code goes through one of these.
    JSValue GuardedCall(JSValueConst function, int argc, JSValueConst* argv);
    bool EndCall(bool called);
    JSAtom FunctionNameAtom(const std::string& name);
    bool ReportException(const std::string& contextText);
    std::string FormatException(JSValueConst exception);
    std::string StackText(JSValueConst exception);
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
    // Argument `index` above 0; below 0 a value pushed, counted from the top.
    JSValueConst ValueAt(int index) const;
    bool IsArgument(int index) const;
    const char* TypeName(JSValueConst value) const;
    std::string CurrentNativeName() const;
    void ArgError(int index, const char* expected);
    // A number argument in the form that `convert` makes of it; refused as
    // "number" otherwise.
    template <typename Number, typename Convert>
    bool GetNumber(int index, Number& out, Convert&& convert);
    double ToDouble(JSValueConst number);
    bool ToText(JSValueConst value, std::string& out);
    void ReadValue(JSValueConst value, ScriptContext::Argument& out, int depth, ScriptContext::ReadBudget& budget);
    void ReadArray(JSValueConst array, ScriptContext::Array& out, int depth, ScriptContext::ReadBudget& budget);
    template <typename ReadElement>
    void ReadElements(JSValueConst array, ScriptContext::ReadBudget& budget, ReadElement&& readElement);
    void ReadObject(JSValueConst object, ScriptContext::Table& out, int depth, ScriptContext::ReadBudget& budget);
    bool ReadLength(JSValueConst array, int64_t& length);
    JSValue ToValue(const ScriptContext::Argument& value);
    JSValue ToTable(const ScriptContext::Table& table);
    JSValue ToArray(const ScriptContext::Array& array);
    void DefineOwn(JSValueConst object, const std::string& key, JSValue value);

    JsBudgetAllocator budgetAllocator{*this};
    JSRuntime* runtime = nullptr;
    JSContext* context = nullptr;
    std::vector<JSValue> values;
    std::vector<NativeFrame> frames;
    int32_t callDepth = 0;
    std::unordered_map<int32_t, JSValue> functionRefs;
    int32_t nextRefId = 1;
    // Reference ids of dropped function handles.
    std::shared_ptr<ReleaseQueue<int32_t>> releaseQueue;
    uint64_t drainedAt = 0;
    std::vector<std::pair<JSValue, JSValue>> unhandledRejections;
    JsThreadScheduler scheduler{*this};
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

    friend class JsBudgetAllocator;
    friend class JsThreadScheduler;
};
