#include "script/ScriptFactory.h"

#include "script/JsVM.h"
#include "script/LuaVM.h"

std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, Resource* resource)
{
    switch (typeId)
    {
    case 0: return std::make_unique<LuaVM>(resource);
    case 2: return std::make_unique<JsVM>(resource);
    // Squirrel (1) resources fail to start, as an unknown type does.
    default: return nullptr;
    }
}
