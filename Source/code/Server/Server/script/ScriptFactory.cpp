#include "script/ScriptFactory.h"

#include "script/JsVM.h"
#include "script/LuaVM.h"
#include "script/SquirrelVM.h"

std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, Resource* resource)
{
    switch (typeId)
    {
    case 0: return std::make_unique<LuaVM>(resource);
    case 1: return std::make_unique<SquirrelVM>(resource);
    case 2: return std::make_unique<JsVM>(resource);
    default: return nullptr;
    }
}
