/*
 * Turns the embedded script bytes into string views and lists them by engine in one shared table.
 * The views point into constant arrays, so no text is copied and they stay valid throughout the
 * run.
 */
#include "script/prelude/PreludeScripts.h"

namespace
{
// The build writes each script file as a list of its bytes.
constexpr unsigned char ExportsLua[] = {
#include "script/prelude/exports.lua.inc"
};
constexpr unsigned char TimerLua[] = {
#include "script/prelude/timer.lua.inc"
};
constexpr unsigned char ExportsJs[] = {
#include "script/prelude/exports.js.inc"
};
constexpr unsigned char TimerJs[] = {
#include "script/prelude/timer.js.inc"
};
constexpr unsigned char ExportsNut[] = {
#include "script/prelude/exports.nut.inc"
};
constexpr unsigned char TimerNut[] = {
#include "script/prelude/timer.nut.inc"
};

template <size_t Size>
std::string_view TextOf(const unsigned char (&bytes)[Size])
{
    // The length comes from the array's type, not from a terminating zero: 5 bytes give a view of
    // 5.
    return {reinterpret_cast<const char*>(bytes), Size};
}
}

const std::vector<PreludeScript>& GetPreludeScripts()
{
    // Built on the first call; later calls return this same vector.
    static const std::vector<PreludeScript> scripts{
        {ScriptType::Lua, "exports.lua", TextOf(ExportsLua)},
        {ScriptType::Lua, "timer.lua", TextOf(TimerLua)},
        {ScriptType::Squirrel, "exports.nut", TextOf(ExportsNut)},
        {ScriptType::Squirrel, "timer.nut", TextOf(TimerNut)},
        {ScriptType::JavaScript, "exports.js", TextOf(ExportsJs)},
        {ScriptType::JavaScript, "timer.js", TextOf(TimerJs)},
    };
    return scripts;
}
