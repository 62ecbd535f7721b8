// SquirrelVM: the Squirrel engine of a resource behind the ScriptVM interface.
// It opens a virtual machine with the standard library, routes its print and
// error output to the log, binds the natives as tables of the root table,
// converts values between Squirrel and ScriptContext, and loads and calls
// scripts. Squirrel calls run under no budget. The main engine also owns and
// steps the resource's script threads (SquirrelThread). Main thread only,
// except that a SquirrelFunctionHandle may be dropped on any thread.
#pragma once

#include <memory>

#include <squirrel.h>

#include "script/CoroutineScriptVM.h"
#include "script/ReleaseQueue.h"
#include "script/SquirrelFunctionHandle.h"

class SquirrelThread;

class SquirrelVM : public CoroutineScriptVM
{
public:
    explicit SquirrelVM(ScriptOwner* owner);
    ~SquirrelVM() override;

    ScriptType::Id GetType() const override { return ScriptType::Squirrel; }
    bool SupportsArrays() const override { return true; }
    bool SupportsMultipleReturns() const override { return false; }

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
    int64_t GetMemoryUsage() override { return 0; }
    void PopValues(int count) override;

    int CreateThread() override;

    void ThrowError(const std::string& message) override;

    HSQUIRRELVM GetState() const { return state; }

    // The engine's last error as Squirrel's own text conversion gives it;
    // empty when there is none.
    std::string GetLastError();

    // No engine's stack grows past this many slots: values and arguments that
    // would take it further are refused.
    static constexpr SQInteger MaxStackSlots = 1 << 20;

    // What sq_suspendvm answers when it suspends: a native that returns it
    // suspends the calling thread. The library keeps its name internal.
    static constexpr int32_t SuspendSignal = -666;

protected:
    // The engine part of a script thread: it shares the main engine's machine
    // and release queue; its own Squirrel thread is set when it starts.
    explicit SquirrelVM(SquirrelVM& main);

    static SQInteger NativeTrampoline(HSQUIRRELVM v);

    // Makes room for `slots` more values on the stack, false when there is
    // none (the stack would pass MaxStackSlots, or cannot move now).
    bool EnsureStack(int slots);
    // Pushes a string of the text, NUL-terminated, or of `size` bytes.
    void PushText(const char* text);
    void PushName(const std::string& name);
    // The stack slot of argument `index` of the running native, 0 when the
    // native has no such argument.
    SQInteger ArgumentSlot(int index) const;
    // The slot of argument `index` when it holds a value of `type`; else 0,
    // with the script error `refusal`.
    SQInteger TypedSlot(int index, SQObjectType type, const char* refusal);
    // An integer, a float cut toward zero or a bool as 1 or 0; otherwise the
    // script error of the integer getters.
    bool ReadInteger(SQInteger slot, int64_t& value);
    void ReadValue(SQInteger slot, ScriptContext::Argument& out, int depth, ScriptContext::ReadBudget& budget);
    void SetError(const char* text);

    // Objects of dropped function handles.
    std::shared_ptr<ReleaseQueue<HSQOBJECT>> releaseQueue;
    HSQUIRRELVM state = nullptr;
    // The stack has at least this many slots: Squirrel stacks never shrink,
    // so a push within them needs no reserve. Beside the state, which every
    // push reads too.
    SQInteger stackRoom = 0;
    // This engine for the main engine, the parent for a script thread.
    SquirrelVM* mainEngine = this;

private:
    static void Print(HSQUIRRELVM v, const SQChar* format, ...);
    static void PrintError(HSQUIRRELVM v, const SQChar* format, ...);
    static SQInteger LoadTextFileOnly(HSQUIRRELVM v);
    static SQInteger PrintRuntimeError(HSQUIRRELVM v);

    void OpenLibraries();
    void GuardFileLoaders();
    bool PushValue(const ScriptContext::Argument& value);
    bool PushTableValue(const ScriptContext::Table& table);
    bool PushArrayValue(const ScriptContext::Array& array);
    bool PushTableKey(const ScriptContext::Argument& key);
    template <typename ReadEntry>
    void ReadEntries(SQInteger slot, const char* kind, ScriptContext::ReadBudget& budget, ReadEntry&& readEntry);
    void ReadTable(SQInteger slot, ScriptContext::Table& out, int depth, ScriptContext::ReadBudget& budget);
    void ReadArray(SQInteger slot, ScriptContext::Array& out, int depth, ScriptContext::ReadBudget& budget);

    void DrainReleaseQueue() override;
    void CloseState() override;

    uint64_t drainedAt = 0;

    // The height of the stack before the last PushFunction: a call that could
    // not be made drops the closure and the root table pushed with it.
    SQInteger callBase = -1;

    // Squirrel makes every pushed string unique by its text, which costs a
    // hash of the whole text and a lookup each time. Natives push a few fixed
    // texts over and over (a resource's state, say), and exports call the
    // same few functions by name: the strings pushed last are kept, with a
    // reference, and pushed as they are while their text is the same. Kept by
    // the main engine, since the strings belong to the machine.
    struct KeptStrings;
    std::unique_ptr<KeptStrings> keptStrings;
    void ReleaseKeptStrings();
};
