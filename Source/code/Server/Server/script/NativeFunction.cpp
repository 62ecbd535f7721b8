#include "script/NativeFunction.h"

#include <utility>

namespace
{
NativeRegistry& Registry()
{
    static NativeRegistry registry;
    return registry;
}
}

NativeFunction::NativeFunction(const std::string& nameSpace, std::string functionName, NativeEntry entry)
    : name(std::move(functionName)), function(entry)
{
    // A multimap inserts an equal key after the existing ones, which keeps the
    // registration order within a namespace.
    Registry().emplace(nameSpace, this);
}

const NativeRegistry& GetNativeRegistry()
{
    return Registry();
}
