#include "script/ScriptFactory.h"

#include "script/LuaVM.h"

std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, Resource* resource)
{
    switch (typeId)
    {
    case 0: return std::make_unique<LuaVM>(resource);
    // Squirrel (1) and JavaScript (2) have no engine yet.
    default: return nullptr;
    }
}
