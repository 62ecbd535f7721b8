// The built-in prelude scripts: for each engine an exports script and a timer
// script, which its Initialize runs before any script of the resource. The
// texts live as script files beside this one and are embedded at build time.
#pragma once

#include <string_view>
#include <vector>

#include "script/ScriptType.h"

struct PreludeScript
{
    ScriptType::Id scriptType;
    const char* name;
    std::string_view text;
};

// Every prelude script, each engine's in the order in which it loads them.
const std::vector<PreludeScript>& GetPreludeScripts();
