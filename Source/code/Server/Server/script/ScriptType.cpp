/*
 * Holds the fixed table of script languages and searches it in order by id, name or alias; an
 * unknown one gives null.
 */
#include "script/ScriptType.h"

#include <algorithm>

const std::vector<ScriptType>& ScriptType::GetTypes()
{
    // Built on the first call and kept until exit, so the pointers the finders return stay valid.
    static const std::vector<ScriptType> types{
        {Lua, "lua", {".lua"}, {}},
        {Squirrel, "squirrel", {".nut", ".sq"}, {}},
        {JavaScript, "javascript", {".js"}, {"js"}},
    };
    return types;
}

const ScriptType* ScriptType::FindById(int id)
{
    for (const ScriptType& type : GetTypes())
        if (type.id == id)
            return &type;
    return nullptr;
}

const ScriptType* ScriptType::FindByName(std::string_view text)
{
    for (const ScriptType& type : GetTypes())
        if (type.name == text || std::find(type.aliases.begin(), type.aliases.end(), text) != type.aliases.end())
            return &type;
    return nullptr;
}

bool ScriptType::HasExtension(std::string_view extension) const
{
    // Extensions include the dot: ".nut" matches, "nut" does not.
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}
