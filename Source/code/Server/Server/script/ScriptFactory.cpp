#include "script/ScriptFactory.h"

#include "script/LuaVM.h"
#include "script/SquirrelVM.h"

std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, Resource* resource)
{
    switch (typeId)
    {
    case 0: return std::make_unique<LuaVM>(resource);
    case 1: return std::make_unique<SquirrelVM>(resource);
    // JavaScript (2) resources fail to start, as an unknown type does.
    default: return nullptr;
    }
}
