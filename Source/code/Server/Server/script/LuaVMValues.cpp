// LuaVM: argument getters, result pushers and the conversion between Lua values
// and ScriptContext values. Every push first makes room on the Lua stack, and
// nothing here runs outside a protected call in a way that could raise.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <lauxlib.h>
#include <lua.h>
#include <spdlog/spdlog.h>

#include "script/LuaFunctionHandle.h"
#include "script/LuaVM.h"
#include "script/NumberNarrowing.h"

using ScriptContext::Argument;
using ScriptContext::ArgumentType;

namespace
{
// The text up to its first zero byte, as every reader has taken it; paid for
// by the bytes it copies, since many references to one string copy it as often.
void ReadString(lua_State* state, int index, Argument& out, ScriptContext::ReadBudget& budget)
{
    // A refused string leaves out as the caller set it, which ReadValue has already made Nil. The
    // bytes "ab", zero, "cd" are read as "ab" and cost 2.
    const char* text = lua_tostring(state, index);
    size_t length = std::strlen(text);
    if (budget.TakeText(length))
        out = {ArgumentType::String, std::string(text, length)};
}

int SizeHint(size_t count)
{
    // Lua takes its size hints as int. A capped hint costs only later regrowth, since a table
    // still grows past it.
    return static_cast<int>(std::min<size_t>(count, INT_MAX));
}
}

int LuaVM::GetArgCount()
{
    return lua_gettop(state);
}

ArgumentType LuaVM::GetArgType(int index)
{
    if (!IsArgument(index))
        return ArgumentType::Unsupported;
    switch (lua_type(state, index))
    {
    case LUA_TBOOLEAN: return ArgumentType::Boolean;
    // Lua keeps two kinds of number: 3 is reported as Integer, 3.0 as Number. The string "3" is a
    // String here, although GetInt64 would accept it.
    case LUA_TNUMBER: return lua_isinteger(state, index) ? ArgumentType::Integer : ArgumentType::Number;
    case LUA_TSTRING: return ArgumentType::String;
    case LUA_TTABLE: return ArgumentType::Table;
    default: return ArgumentType::Unsupported;
    }
}

bool LuaVM::GetInt64(int index, int64_t& out)
{
    int isInteger = 0;
    // Lua converts whatever has an exact integer value, so 3.0 and "10" pass while 3.5 does not.
    // On failure out keeps its old value.
    lua_Integer value = IsArgument(index) ? lua_tointegerx(state, index, &isInteger) : 0;
    if (isInteger)
    {
        out = value;
        return true;
    }
    // A value such as 3.5 is a number, so a type error would mislead the script; it gets the
    // message about its missing integer form instead.
    if (IsArgument(index) && lua_isnumber(state, index))
        ArgError(index, "number has no integer representation");
    else
        ArgTypeError(index, "number");
    return false;
}

bool LuaVM::GetFloat(int index, float& out)
{
    int isNumber = 0;
    lua_Number value = IsArgument(index) ? lua_tonumberx(state, index, &isNumber) : 0;
    if (!isNumber)
    {
        ArgTypeError(index, "number");
        return false;
    }
    out = NarrowToFloat(value);
    return true;
}

bool LuaVM::GetBool(int index, bool& out)
{
    // This getter cannot fail. Lua's own truth applies: nil and false give false, while 0 and the
    // empty string give true. A missing argument gives false.
    out = IsArgument(index) && lua_toboolean(state, index);
    return true;
}

bool LuaVM::GetString(int index, std::string& out)
{
    int type = IsArgument(index) ? lua_type(state, index) : LUA_TNONE;
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
    {
        ArgTypeError(index, "string");
        return false;
    }
    size_t length = 0;
    // A number is turned into a string in its stack slot, so GetArgType reports String for this
    // argument afterwards. The explicit length keeps embedded zero bytes, which ReadString would
    // cut off.
    const char* text = lua_tolstring(state, index, &length);
    out.assign(text, length);
    return true;
}

bool LuaVM::GetFunction(int index, ScriptFunctionPtr& out)
{
    if (!IsArgument(index) || !lua_isfunction(state, index))
    {
        ArgTypeError(index, "function");
        return false;
    }
    if (!EnsureStack(1))
        return false;
    // luaL_ref pops the value it stores, so it is given a copy and the argument stays in its
    // place. Each call makes a reference of its own, even for the same function.
    lua_pushvalue(state, index);
    out = std::make_shared<LuaFunctionHandle>(luaL_ref(state, LUA_REGISTRYINDEX), releaseQueue);
    return true;
}

bool LuaVM::GetStringMap(int index, std::map<std::string, std::string>& out)
{
    if (!IsArgument(index) || !lua_istable(state, index))
    {
        ArgTypeError(index, "table");
        return false;
    }
    if (!EnsureStack(2))
        return false;
    // Pairs are gathered here first, so a table refused halfway leaves out untouched.
    std::map<std::string, std::string> pairs;
    lua_pushnil(state);
    // The index must be positive: one counted from the top would point elsewhere once the key is
    // pushed.
    while (lua_next(state, index) != 0)
    {
        int valueType = lua_type(state, -1);
        // The exact type is tested because lua_isstring also accepts numbers. {a = 1} yields "1"
        // under "a", but {[1] = "a"} is refused, as its key is a number.
        if (lua_type(state, -2) != LUA_TSTRING || (valueType != LUA_TSTRING && valueType != LUA_TNUMBER))
        {
            lua_pop(state, 2);
            ArgError(index, "table of strings expected");
            return false;
        }
        size_t keyLength = 0, valueLength = 0;
        const char* key = lua_tolstring(state, -2, &keyLength);
        // Converting the value in place is safe; only a converted key would
        // confuse the traversal.
        const char* value = lua_tolstring(state, -1, &valueLength);
        pairs.insert_or_assign(std::string(key, keyLength), std::string(value, valueLength));
        // Only the value goes; lua_next needs the key to find the following pair.
        lua_pop(state, 1);
    }
    // This merges into out: equal keys are overwritten and other entries already there remain.
    for (auto& [key, value] : pairs)
        out.insert_or_assign(key, std::move(value));
    return true;
}

void LuaVM::PushBool(bool value)
{
    if (EnsureStack(1))
        lua_pushboolean(state, value);
}

void LuaVM::PushFloat(float value)
{
    if (EnsureStack(1))
        lua_pushnumber(state, value);
}

void LuaVM::PushString(const char* text)
{
    if (!EnsureStack(1))
        return;
    if (text)
        lua_pushstring(state, text);
    else
        lua_pushnil(state);
}

void LuaVM::PushString(const std::string& text)
{
    // The text ends at its first zero byte, since only the C string is handed over.
    if (EnsureStack(1))
        lua_pushstring(state, text.c_str());
}

void LuaVM::PushInt64(int64_t value)
{
    if (EnsureStack(1))
        lua_pushinteger(state, value);
}

void LuaVM::NewArray()
{
    if (EnsureStack(1))
        lua_newtable(state);
}

void LuaVM::SetIndex(int position)
{
    // The value on top is popped into the table below it, which stays for the next element. The
    // position is used unchanged, so a caller building a Lua list counts from 1. Without a table
    // beneath, nothing is stored and the value stays on the stack.
    if (lua_gettop(state) >= 2 && lua_istable(state, -2))
        lua_rawseti(state, -2, position);
}

void LuaVM::GetArgument(int index, Argument& out, int depth)
{
    // The budget covers this one value with everything nested in it; the next call starts with a
    // new one.
    ScriptContext::ReadBudget budget;
    ReadValue(index, out, depth, budget);
}

bool LuaVM::GetArgumentList(int index, ScriptContext::ArgumentList& out)
{
    if (!IsArgument(index) || !lua_istable(state, index))
    {
        ArgTypeError(index, "table");
        return false;
    }
    if (!EnsureStack(3))
        return false;
    // The length is the largest integer key, not Lua's # operator, so holes survive: {[1] = "a",
    // [3] = "b"} gives "a", Nil, "b". Keys below 1 and keys of other types are ignored, and a
    // table with only such keys adds nothing.
    lua_Integer length = 0;
    lua_pushnil(state);
    while (lua_next(state, index) != 0)
    {
        if (lua_isinteger(state, -2))
            length = std::max(length, lua_tointeger(state, -2));
        lua_pop(state, 1);
    }
    // Every element takes from the budget, so a single key far beyond the
    // entries cannot make the list grow without end.
    ScriptContext::ReadBudget budget;
    for (lua_Integer position = 1; position <= length; ++position)
    {
        // A spent budget shortens the list, yet the call still succeeds with what was read.
        if (!budget.MayReadMore())
            break;
        lua_rawgeti(state, index, position);
        // ReadValue gets the absolute slot, because reading a nested table pushes more values.
        // Elements are appended after whatever out already holds.
        ReadValue(lua_gettop(state), out.emplace_back(), 0, budget);
        lua_pop(state, 1);
    }
    return true;
}

void LuaVM::ReadValue(int index, Argument& out, int depth, ScriptContext::ReadBudget& budget)
{
    // Set in place: values are read by the million in a large table.
    out.type = ArgumentType::Nil;
    // A string or table left from earlier use is dropped, so the early returns below leave a plain
    // Nil.
    if (out.value.index() != 0)
        out.value = int64_t{0};
    // Taken before the type is known, so nil values and table keys cost as much as others.
    if (!budget.Take())
        return;
    // This also ends a table that contains itself. A table exactly at the limit is still read, but
    // its keys and values, one level deeper, come out as Nil.
    if (depth > ScriptContext::MaxArgumentDepth)
    {
        budget.CutTooDeep();
        return;
    }
    int type = IsArgument(index) ? lua_type(state, index) : LUA_TNONE;
    switch (type)
    {
    case LUA_TNONE:
    case LUA_TNIL: return;
    case LUA_TBOOLEAN:
        out.type = ArgumentType::Boolean;
        out.value.emplace<int64_t>(lua_toboolean(state, index) ? 1 : 0);
        return;
    case LUA_TNUMBER:
        // Keeping the two kinds apart lets PushValue give back 3 as 3 and 3.0 as 3.0.
        if (lua_isinteger(state, index))
        {
            out.type = ArgumentType::Integer;
            out.value.emplace<int64_t>(lua_tointeger(state, index));
        }
        else
        {
            out.type = ArgumentType::Number;
            out.value.emplace<double>(lua_tonumber(state, index));
        }
        return;
    case LUA_TSTRING: ReadString(state, index, out, budget); return;
    case LUA_TTABLE:
        // The table is put in place first and filled through a reference, so a read cut short
        // still leaves a valid table with the pairs read so far.
        out = {ArgumentType::Table, ScriptContext::Table{}};
        ReadTable(index, std::get<ScriptContext::Table>(out.value), depth + 1, budget);
        return;
    default:
        spdlog::warn("[ScriptContext::Argument] Failed to read unsupported argument type {}.", type);
        return;
    }
}

void LuaVM::ReadTable(int index, ScriptContext::Table& out, int depth, ScriptContext::ReadBudget& budget)
{
    // Three slots hold the copy of the table, the key and the value. lua_checkstack reports
    // failure by its result instead of raising.
    if (!lua_checkstack(state, 3))
    {
        spdlog::warn("[ScriptContext::Argument] Not enough Lua stack space to read a nested table, reading it as empty.");
        return;
    }
    // With a copy on top, the key is known to sit at table + 1 and the value at table + 2,
    // wherever the original lies.
    lua_pushvalue(state, index);
    int table = lua_gettop(state);
    lua_pushnil(state);
    while (lua_next(state, table) != 0)
    {
        // Checked before either half is added, so keys and values keep equal lengths and pair i is
        // found at i in both.
        if (!budget.MayReadMore())
        {
            lua_pop(state, 2);
            break;
        }
        ReadValue(table + 1, out.keys.emplace_back(), depth, budget);
        ReadValue(table + 2, out.values.emplace_back(), depth, budget);
        lua_pop(state, 1);
    }
    // The key is already gone here, popped by lua_next at the end or by the early exit, which
    // leaves just the copy.
    lua_pop(state, 1);
}

bool LuaVM::PushArgument(const Argument& value)
{
    if (!EnsureStack(1))
        return false;
    PushValue(value);
    return true;
}

void LuaVM::PopValues(int count)
{
    // Popping more than the stack holds would corrupt it: with 3 values, a count of 5 pops 3 and a
    // negative count pops none.
    lua_pop(state, std::clamp(count, 0, lua_gettop(state)));
}

void LuaVM::PushTable(const ScriptContext::Table& table)
{
    if (EnsureStack(1))
        PushTableValue(table);
}

void LuaVM::PushArray(const ScriptContext::Array& array)
{
    if (EnsureStack(1))
        PushArrayValue(array);
}

// Pushes exactly one value into a slot the caller has made room for.
void LuaVM::PushValue(const Argument& value)
{
    // The type must match the alternative held in value, or std::get throws. Unsupported types
    // still push nil, because callers count on exactly one new value.
    switch (value.type)
    {
    case ArgumentType::Nil: lua_pushnil(state); return;
    case ArgumentType::Integer: lua_pushinteger(state, std::get<int64_t>(value.value)); return;
    case ArgumentType::Number: lua_pushnumber(state, std::get<double>(value.value)); return;
    case ArgumentType::Boolean: lua_pushboolean(state, std::get<int64_t>(value.value) != 0); return;
    case ArgumentType::String: lua_pushstring(state, std::get<std::string>(value.value).c_str()); return;
    case ArgumentType::Table: PushTableValue(std::get<ScriptContext::Table>(value.value)); return;
    case ArgumentType::Array: PushArrayValue(std::get<ScriptContext::Array>(value.value)); return;
    default:
        lua_pushnil(state);
        spdlog::warn("[ScriptContext::Argument] Push - unsupported argument type: {}", static_cast<int>(value.type));
        return;
    }
}

void LuaVM::PushTableValue(const ScriptContext::Table& table)
{
    if (!lua_checkstack(state, 3))
    {
        spdlog::warn("[ScriptContext::Argument] Not enough Lua stack space to push a nested table, pushing nil.");
        // The nil takes the slot the caller reserved, so the promise of one pushed value holds
        // here too.
        lua_pushnil(state);
        return;
    }
    size_t pairs = table.PairCount();
    lua_createtable(state, 0, SizeHint(pairs));
    for (size_t i = 0; i < pairs; ++i)
    {
        // A refused key has been popped again, so the new table is back on top for the next pair.
        if (!PushTableKey(table.keys[i]))
            continue;
        PushValue(table.values[i]);
        // Pops key and value and runs no metamethod. If a key occurs twice the later pair wins,
        // and a nil value leaves no entry.
        lua_rawset(state, -3);
    }
}

// Lua refuses nil and NaN keys with an error outside any protected call, and
// such keys can arrive from a client's event: the pair is skipped instead.
bool LuaVM::PushTableKey(const Argument& key)
{
    // The pushed result is tested rather than key.type, since an unsupported key, or a table key
    // without stack room, also turns into nil.
    PushValue(key);
    bool isNaN = lua_type(state, -1) == LUA_TNUMBER && !lua_isinteger(state, -1) && std::isnan(lua_tonumber(state, -1));
    if (!lua_isnil(state, -1) && !isNaN)
        return true;
    lua_pop(state, 1);
    spdlog::warn("[ScriptContext::Argument] Skipping a table pair whose key is nil or NaN.");
    return false;
}

void LuaVM::PushArrayValue(const ScriptContext::Array& array)
{
    if (!lua_checkstack(state, 3))
    {
        spdlog::warn("[ScriptContext::Argument] Not enough Lua stack space to push a nested array, pushing nil.");
        lua_pushnil(state);
        return;
    }
    // The hint is the number of elements, not the highest index.
    lua_createtable(state, SizeHint(array.size()), 0);
    for (const auto& [index, element] : array)
    {
        // Indices from 0 move up by one to suit Lua lists: element 0 lands at key 1, element 4 at
        // key 5. Gaps between them read as nil.
        PushValue(element);
        // Wraps instead of overflowing for the largest index a client can send.
        lua_rawseti(state, -2, static_cast<lua_Integer>(static_cast<uint64_t>(index) + 1));
    }
}
