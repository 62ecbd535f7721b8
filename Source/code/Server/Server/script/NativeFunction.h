// NativeFunction and the NativeRegistry: every source file that offers natives
// declares them as file-level objects, which add themselves to the registry
// before main; each engine binds the whole registry, namespace by namespace.
// Natives are written as bodies on the calling engine and registered through
// the adapter in script/NativeAdapter.h, whose comment is the guide.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class ScriptVM;

// Takes the engine of the running script (for Lua, the engine of the running
// coroutine), which its trampoline passes on; returns the number of pushed
// results, or -1 after ScriptVM::ThrowError. See script/NativeCall.h.
using NativeEntry = int32_t (*)(ScriptVM& vm);

struct NativeFunction
{
    std::string name;
    NativeEntry function = nullptr;

    NativeFunction(const std::string& nameSpace, std::string functionName, NativeEntry entry);
    NativeFunction(const NativeFunction&) = delete;
    NativeFunction& operator=(const NativeFunction&) = delete;
};

// Namespace name to native; natives of one namespace keep their registration
// order, and namespaces iterate in bytewise order.
using NativeRegistry = std::multimap<std::string, const NativeFunction*>;

// Made on first use, so registration objects may run in any order before main.
const NativeRegistry& GetNativeRegistry();
