#include "script/ScriptVM.h"

#include <unordered_map>

namespace
{
std::unordered_map<void*, ScriptVM*>& StateMap()
{
    static std::unordered_map<void*, ScriptVM*> states;
    return states;
}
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
    if (state)
        StateMap()[state] = engine;
}

void UnregisterScriptVM(void* state)
{
    if (state)
        StateMap().erase(state);
}

ScriptVM* FindScriptVM(void* state)
{
    auto found = StateMap().find(state);
    return found == StateMap().end() ? nullptr : found->second;
}

ScriptVM* GetScriptVM(void* state)
{
    return FindScriptVM(state);
}
