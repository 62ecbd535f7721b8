/*
 * Turns a script type id into a newly built engine bound to the given owner; an id outside the
 * three listed cases yields null.
 */
#include "script/ScriptFactory.h"

#include "script/JsVM.h"
#include "script/LuaVM.h"
#include "script/ScriptType.h"
#include "script/SquirrelVM.h"

std::unique_ptr<ScriptVM> CreateScriptVM(int typeId, ScriptOwner* owner)
{
    switch (typeId)
    {
    case ScriptType::Lua: return std::make_unique<LuaVM>(owner);
    case ScriptType::Squirrel: return std::make_unique<SquirrelVM>(owner);
    case ScriptType::JavaScript: return std::make_unique<JsVM>(owner);
    default: return nullptr;
    }
}
