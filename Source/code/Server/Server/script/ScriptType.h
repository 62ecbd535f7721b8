// ScriptType: the script languages a resource may be written in, with the file
// extensions that belong to each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ScriptType
{
    int id = 0;
    std::string name;
    std::vector<std::string> extensions;
    std::vector<std::string> aliases;

    static const std::vector<ScriptType>& GetTypes();
    static const ScriptType* FindById(int id);
    // Exact, case-sensitive match of a name or an alias.
    static const ScriptType* FindByName(std::string_view text);

    bool HasExtension(std::string_view extension) const;
};
