/*
 * Supplies the default integer getters, each narrowing the next wider one, and the walk that binds
 * natives by namespace.
 */
#include "script/ScriptVM.h"

bool ScriptVM::GetInt(int index, int32_t& out)
{
    int64_t value = 0;
    // An argument of 4294967295 becomes -1 here, and GetUInt turns it back into 4294967295.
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
        // The first entry with another key, so one namespace is bound whole.
        auto last = registry.upper_bound(first->first);
        RegisterNamespace(first, last);
        first = last;
    }
}
