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
    return {reinterpret_cast<const char*>(bytes), Size};
}
}

const std::vector<PreludeScript>& GetPreludeScripts()
{
    static const std::vector<PreludeScript> scripts{
        {0, "exports.lua", TextOf(ExportsLua)}, {0, "timer.lua", TextOf(TimerLua)},
        {1, "exports.nut", TextOf(ExportsNut)}, {1, "timer.nut", TextOf(TimerNut)},
        {2, "exports.js", TextOf(ExportsJs)},   {2, "timer.js", TextOf(TimerJs)},
    };
    return scripts;
}
