#include "script/ScriptFactory.h"

#include "script/LuaVM.h"

std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, Resource* resource)
{
    switch (typeId)
    {
    case 0: return std::make_unique<LuaVM>(resource);
    // Lua is the one engine of this build: Squirrel (1) and JavaScript (2)
    // resources fail to start, as an unknown type does.
    default: return nullptr;
    }
}
