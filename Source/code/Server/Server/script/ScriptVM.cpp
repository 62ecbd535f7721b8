#include "script/ScriptVM.h"

#include <unordered_map>

namespace
{
std::unordered_map<void*, ScriptVM*>& StateMap()
{
    static std::unordered_map<void*, ScriptVM*> states;
    return states;
}

// The natives of one script call nearly always ask for the same state, so the
// last answer is kept; registering and unregistering a state forget it.
struct LastFound
{
    void* state = nullptr;
    ScriptVM* engine = nullptr;
};

LastFound lastFound;

void Forget(void* state)
{
    if (lastFound.state == state)
        lastFound = {};
}
}

bool ScriptVM::GetInt(int index, int32_t& out)
{
    int64_t value = 0;
    if (!GetInt64(index, value))
        return false;
    // The low 32 bits, by the modular conversion of unsigned types.
    out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    return true;
}

bool ScriptVM::GetUInt(int index, uint32_t& out)
{
    int32_t bits = 0;
    if (!GetInt(index, bits))
        return false;
    out = static_cast<uint32_t>(bits);
    return true;
}

void ScriptVM::RegisterNatives()
{
    const NativeRegistry& registry = GetNativeRegistry();
    for (auto first = registry.begin(); first != registry.end();)
    {
        auto last = registry.upper_bound(first->first);
        RegisterNamespace(first, last);
        first = last;
    }
}

void RegisterScriptVM(void* state, ScriptVM* engine)
{
    if (!state)
        return;
    Forget(state);
    StateMap()[state] = engine;
}

void UnregisterScriptVM(void* state)
{
    if (!state)
        return;
    Forget(state);
    StateMap().erase(state);
}

void HintScriptVM(void* state, ScriptVM* engine)
{
    if (state && engine)
        lastFound = {state, engine};
}

ScriptVM* FindScriptVM(void* state)
{
    if (state && state == lastFound.state)
        return lastFound.engine;
    auto found = StateMap().find(state);
    if (found == StateMap().end())
        return nullptr;
    lastFound = {state, found->second};
    return found->second;
}

ScriptVM* GetScriptVM(void* state)
{
    return FindScriptVM(state);
}
