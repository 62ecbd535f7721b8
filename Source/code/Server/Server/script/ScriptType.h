// ScriptType: the script languages a resource may be written in, with the file
// extensions that belong to each. Its ids are what a meta file's type becomes,
// what the start packet carries and which engine the factory makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ScriptType
{
    enum Id : int32_t
    {
        Lua = 0,
        Squirrel = 1,
        JavaScript = 2,
    };

    Id id = Lua;
    std::string name;
    std::vector<std::string> extensions;
    std::vector<std::string> aliases;

    static const std::vector<ScriptType>& GetTypes();
    static const ScriptType* FindById(int id);
    // Exact, case-sensitive match of a name or an alias.
    static const ScriptType* FindByName(std::string_view text);

    bool HasExtension(std::string_view extension) const;
};
