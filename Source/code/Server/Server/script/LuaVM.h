// LuaVM: the Lua engine of a resource behind the ScriptVM interface. It opens a
// state with a pruned standard library, binds the natives as global tables,
// converts values between Lua and ScriptContext, and keeps every guarded call
// inside its budget with a count hook. The main engine also owns and steps the
// resource's script threads (LuaThread). Main thread only, except that a
// LuaFunctionHandle may be dropped on any thread.
#pragma once

#include <memory>
#include <string>

#include "script/CoroutineScriptVM.h"
#include "script/ReleaseQueue.h"

struct lua_State;
struct lua_Debug;
typedef int (*lua_CFunction)(lua_State* L);
class LuaThread;
struct PreludeScript;

class LuaVM : public CoroutineScriptVM
{
public:
    // What a state's extra space points to: its main engine, whose budget and
    // threads it shares, and the engine its natives run in (a script thread's
    // own, or the main one). Coroutines start with a copy of the main state's.
    struct EngineSlots
    {
        LuaVM* main;
        LuaVM* own;
    };

    explicit LuaVM(ScriptOwner* owner);
    ~LuaVM() override;

    ScriptType::Id GetType() const override { return ScriptType::Lua; }
    bool SupportsArrays() const override { return false; }
    bool SupportsMultipleReturns() const override { return true; }

    void Initialize() override;
    bool LoadScript(const std::string& name, const std::string& source) override;

    int GetArgCount() override;
    ScriptContext::ArgumentType GetArgType(int index) override;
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
    int64_t GetMemoryUsage() override;
    void PopValues(int count) override;

    int CreateThread() override;

    void ThrowError(const std::string& message) override;

    lua_State* GetState() const { return state; }

protected:
    // The engine part of a script thread: it shares the main engine's state,
    // registry and release queue, and its coroutine is set by LuaThread.
    explicit LuaVM(LuaVM& main);

    static constexpr int BudgetHookInterval = 1000;
    static void BudgetHook(lua_State* L, lua_Debug* debug);
    static int NativeTrampoline(lua_State* L);

    // Builds the argument error text of a getter and records it as pending.
    void ArgError(int index, const std::string& detail);
    void ArgTypeError(int index, const char* expected);

    // Registry references of dropped function handles.
    std::shared_ptr<ReleaseQueue<int>> releaseQueue;
    lua_State* state = nullptr;
    // The count of references released anywhere when this engine last
    // drained its queue.
    uint64_t drainedAt = 0;
    // The engine whose budget, threads and statistics a call belongs to: this
    // one for the main engine, the parent for a script thread.
    LuaVM* mainEngine = this;

    EngineSlots slots{this, this};
    // Where a script thread's state points once its engine is gone: the state
    // may outlive it in a script's hands, and its natives then run in none.
    EngineSlots strayed{this, nullptr};
    static void Strand(lua_State* L, LuaVM& main);

    // Registry references of strings the engine looks up on every call.
    struct KeyStrings
    {
        int debug = -2;
        int traceback = -2;
    };
    static KeyStrings MakeKeyStrings(lua_State* L);
    KeyStrings keys;

private:
    // What the state's allocator keeps: every byte the state holds, and the
    // main engine whose guarded calls may not take it past the budget. Its
    // small blocks come from the cache that the engines of the thread share,
    // so a block that one resource's call drops serves the next resource's
    // while it is still in the processor's caches.
    struct MemoryAccount
    {
        int64_t bytes = 0;
        LuaVM* engine = nullptr;
    };
    static void* CountingAlloc(void* account, void* block, size_t oldSize, size_t newSize);
    static int PushArguments(lua_State* L);
    static void Warn(void* engine, const char* piece, int toContinue);

    // Scripts load text only; the server's own prelude is loaded compiled.
    bool LoadChunk(const std::string& name, const std::string& source, const char* mode);
    static const std::string& CompiledPrelude(const PreludeScript& script);
    void OpenLibraries();
    void WrapLibraryFunction(const char* library, const char* field, lua_CFunction wrapper);
    bool IsArgument(int index) const;
    std::string PositionPrefix();
    const char* ArgTypeName(int index) const;
    bool EnsureStack(int slots);
    bool PushMessageHandler();

    void ReadValue(int index, ScriptContext::Argument& out, int depth, ScriptContext::ReadBudget& budget);
    void ReadTable(int index, ScriptContext::Table& out, int depth, ScriptContext::ReadBudget& budget);
    void PushValue(const ScriptContext::Argument& value);
    void PushTableValue(const ScriptContext::Table& table);
    void PushArrayValue(const ScriptContext::Array& array);
    bool PushTableKey(const ScriptContext::Argument& key);

    void DrainReleaseQueue() override;
    void MarkOverBudget(bool byTime);
    void CloseState() override;

    // The outermost guarded call in which this engine ran over its budget: the
    // hook then fires on every instruction until that call ends, so that a
    // script cannot swallow the budget error with pcall.
    uint64_t blownCall = 0;
    bool blownByTime = true;

    // Counted by the state's allocator: the collector's own count misses
    // strings built in buffers, which would slip past the budget.
    MemoryAccount memory;

    // Lua's warnings (warn(), a failing finalizer), gathered piece by piece.
    std::string warning;
    bool warningsOn = true;
};
