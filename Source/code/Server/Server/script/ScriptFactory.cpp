#include "script/ScriptFactory.h"

#include "script/JsVM.h"
#include "script/LuaVM.h"
#include "script/SquirrelVM.h"

std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, ScriptOwner* owner)
{
    switch (typeId)
    {
    case 0: return std::make_unique<LuaVM>(owner);
    case 1: return std::make_unique<SquirrelVM>(owner);
    case 2: return std::make_unique<JsVM>(owner);
    default: return nullptr;
    }
}
