// ScriptVM: the engine-neutral script engine of one resource. The rest of the
// server talks to scripts only through it: resources load scripts and tick the
// engine, events call script functions, and every native reads its arguments
// and pushes its results through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "script/NativeFunction.h"
#include "script/ScriptContext.h"
#include "script/ScriptOwner.h"
#include "script/ScriptType.h"

class CallGuard;

// A script function kept alive by native code. It may be dropped on any
// thread; the engine frees the underlying reference on its own tick.
class ScriptFunctionHandle
{
public:
    virtual ~ScriptFunctionHandle() = default;
};

using ScriptFunctionPtr = std::shared_ptr<ScriptFunctionHandle>;

class ScriptVM
{
public:
    explicit ScriptVM(ScriptOwner* owner) : owner(owner) {}
    ScriptVM(const ScriptVM&) = delete;
    ScriptVM& operator=(const ScriptVM&) = delete;
    virtual ~ScriptVM() = default;

    // Engine facts.
    virtual ScriptType::Id GetType() const = 0;
    // The package whose scripts run here, or null for an engine on its own.
    ScriptOwner* GetOwner() const { return owner; }
    virtual bool SupportsArrays() const = 0;
    virtual bool SupportsMultipleReturns() const = 0;

    // Script loading.
    virtual void Initialize() = 0;
    virtual bool LoadScript(const std::string& name, const std::string& source) = 0;

    // Arguments of the running native, by 1-based index. A getter that refuses
    // its argument has recorded the script error and leaves `out` unchanged.
    virtual int GetArgCount() = 0;
    virtual ScriptContext::ArgumentType GetArgType(int index) = 0;
    // The low 32 bits of GetInt64, unless the engine's own rule differs.
    virtual bool GetInt(int index, int32_t& out);
    // The 32 bits of GetInt, unsigned.
    virtual bool GetUInt(int index, uint32_t& out);
    // An integer at full width. An engine that takes fractions or numbers
    // beyond the 64-bit range as integers cuts them toward zero and saturates
    // (NarrowToInt64).
    virtual bool GetInt64(int index, int64_t& out) = 0;
    virtual bool GetFloat(int index, float& out) = 0;
    virtual bool GetBool(int index, bool& out) = 0;
    virtual bool GetString(int index, std::string& out) = 0;
    virtual bool GetFunction(int index, ScriptFunctionPtr& out) = 0;
    virtual bool GetStringMap(int index, std::map<std::string, std::string>& out) = 0;

    // Results, one value per call.
    virtual void PushBool(bool value) = 0;
    // As the 64-bit integer they widen to.
    virtual void PushInt(int32_t value) { PushInt64(value); }
    virtual void PushUInt(uint32_t value) { PushInt64(value); }
    virtual void PushFloat(float value) = 0;
    virtual void PushString(const char* text) = 0;
    virtual void PushString(const std::string& text) = 0;
    virtual void PushInt64(int64_t value) = 0;
    // As the signed integer of the same bits: counts from 2^63 up arrive
    // negative. An engine whose numbers hold it otherwise overrides it.
    virtual void PushUInt64(uint64_t value) { PushInt64(static_cast<int64_t>(value)); }
    virtual void NewArray() = 0;
    virtual void SetIndex(int position) = 0;

    // Engine-neutral values.
    virtual void GetArgument(int index, ScriptContext::Argument& out, int depth) = 0;
    virtual bool GetArgumentList(int index, ScriptContext::ArgumentList& out) = 0;
    // False, pushing nothing, when the engine's stack has no room for it.
    virtual bool PushArgument(const ScriptContext::Argument& value) = 0;
    virtual void PushTable(const ScriptContext::Table& table) = 0;
    virtual void PushArray(const ScriptContext::Array& array) = 0;

    // Binds the natives of one namespace, the half-open range [first, last).
    virtual void RegisterNamespace(NativeRegistry::const_iterator first, NativeRegistry::const_iterator last) = 0;

    // Function handles and calls.
    virtual bool PushFunction(const ScriptFunctionPtr& handle) = 0;
    virtual bool CallFunction(int nargs, int nresults) = 0;
    virtual bool CallFunctionByName(const std::string& name, const ScriptContext::ArgumentList& args,
                                    ScriptContext::ArgumentList* results) = 0;
    virtual int64_t GetMemoryUsage() = 0;
    // Drops the newest `count` pushed values: those pushed for a call that
    // then could not be made.
    virtual void PopValues(int count) = 0;

    // Script threads.
    virtual int CreateThread() = 0;
    virtual int PauseThread(int64_t milliseconds) = 0;
    virtual int WaitUntil() = 0;
    virtual void KillThread(int id) = 0;
    virtual bool IsThreadAlive(int id) = 0;

    // Records the script error of the running native; it reaches the script
    // when the native returns -1.
    virtual void ThrowError(const std::string& message) = 0;
    virtual void Tick() = 0;

    // Binds every namespace of the native registry, in namespace order.
    void RegisterNatives();

    // From the moment the engine starts closing (its finalisers run then), its
    // scripts reach no native: whatever a native would make or queue could
    // outlive the engine. A script thread shares the flag of its main engine.
    bool IsClosing() const { return *closing; }

    bool IsLimitExceeded() const { return limitExceeded; }
    int64_t GetPeakCallTimeUs() const { return peakCallTimeUs; }
    int64_t GetPeakMemoryBytes() const { return peakMemoryBytes; }

    // The owning resource's name for log lines; set by whoever creates the
    // engine, so that engines can run and log without a Resource.
    const std::string& GetResourceName() const { return resourceName; }
    void SetResourceName(std::string name) { resourceName = std::move(name); }

protected:
    void BeginClosing() { ownClosing = true; }
    void ShareClosingOf(const ScriptVM& main) { closing = main.closing; }

    ScriptOwner* owner = nullptr;
    bool limitExceeded = false;
    int64_t peakCallTimeUs = 0;
    int64_t peakMemoryBytes = 0;
    std::string resourceName;

private:
    bool ownClosing = false;
    const bool* closing = &ownClosing;

    friend class CallGuard;
};
