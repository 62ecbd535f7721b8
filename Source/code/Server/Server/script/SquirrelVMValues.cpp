// SquirrelVM: argument getters, result pushers and the conversion between
// Squirrel values and ScriptContext values. Squirrel's pushes write without a
// bound, so every push first makes room; a value that finds none is not
// pushed at all, and the stack is left as it was.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "script/NumberNarrowing.h"
#include "script/SquirrelVM.h"

using ScriptContext::Argument;
using ScriptContext::ArgumentType;

// The server's floats are Squirrel's own, so a narrowed number needs no further cast.
static_assert(std::is_same_v<SQFloat, float>);

namespace
{
// The text up to its first zero byte, as every reader takes it.
std::string_view TextAt(HSQUIRRELVM v, SQInteger slot)
{
    const SQChar* text = nullptr;
    if (SQ_FAILED(sq_getstring(v, slot, &text)))
        return {};
    return {text, std::strlen(text)};
}

bool IsNumber(SQObjectType type)
{
    return type == OT_INTEGER || type == OT_FLOAT;
}
}

SQInteger SquirrelVM::ArgumentSlot(int index) const
{
    // Slot 1 holds `this`: argument i is slot i + 1.
    return index >= 1 && index < sq_gettop(state) ? index + 1 : 0;
}

int SquirrelVM::GetArgCount()
{
    SQInteger top = sq_gettop(state);
    return top > 1 ? static_cast<int>(std::min<SQInteger>(top - 1, INT32_MAX)) : 0;
}

ArgumentType SquirrelVM::GetArgType(int)
{
    return ArgumentType::Unsupported;
}

bool SquirrelVM::GetInt64(int index, int64_t& out)
{
    return ReadInteger(ArgumentSlot(index), out);
}

bool SquirrelVM::ReadInteger(SQInteger slot, int64_t& value)
{
    // One look at the slot instead of one for its type and one for its value.
    HSQOBJECT object;
    if (slot && SQ_SUCCEEDED(sq_getstackobj(state, slot, &object)))
        switch (sq_type(object))
        {
        case OT_INTEGER: value = object._unVal.nInteger; return true;
        case OT_FLOAT: value = NarrowToInt64(object._unVal.fFloat); return true;
        // Squirrel 3.1 refuses to read a bool as an integer; scripts pass true for 1.
        case OT_BOOL: value = object._unVal.nInteger ? 1 : 0; return true;
        default: break;
        }
    SetError("Expected an integer value");
    return false;
}

bool SquirrelVM::GetFloat(int index, float& out)
{
    SQInteger slot = ArgumentSlot(index);
    if (!slot || !IsNumber(sq_gettype(state, slot)))
    {
        SetError("Expected an float value");
        return false;
    }
    if (sq_gettype(state, slot) == OT_INTEGER)
    {
        SQInteger integer = 0;
        sq_getinteger(state, slot, &integer);
        out = static_cast<float>(integer);
        return true;
    }
    SQFloat number = 0;
    sq_getfloat(state, slot, &number);
    out = number;
    return true;
}

SQInteger SquirrelVM::TypedSlot(int index, SQObjectType type, const char* refusal)
{
    SQInteger slot = ArgumentSlot(index);
    if (slot && sq_gettype(state, slot) == type)
        return slot;
    SetError(refusal);
    return 0;
}

bool SquirrelVM::GetBool(int index, bool& out)
{
    SQInteger slot = TypedSlot(index, OT_BOOL, "Expected an bool value");
    if (!slot)
        return false;
    SQBool flag = SQFalse;
    sq_getbool(state, slot, &flag);
    out = flag != SQFalse;
    return true;
}

bool SquirrelVM::GetString(int index, std::string& out)
{
    SQInteger slot = ArgumentSlot(index);
    HSQOBJECT object;
    if (!slot || SQ_FAILED(sq_getstackobj(state, slot, &object)) || sq_type(object) != OT_STRING)
    {
        SetError("Expected an string value");
        return false;
    }
    out.assign(sq_objtostring(&object));
    return true;
}

bool SquirrelVM::GetFunction(int index, ScriptFunctionPtr& out)
{
    SQInteger slot = TypedSlot(index, OT_CLOSURE, "Expected an function value");
    HSQOBJECT closure;
    sq_resetobject(&closure);
    // A slot within the stack always gives its object.
    if (!slot || SQ_FAILED(sq_getstackobj(state, slot, &closure)))
        return false;
    sq_addref(state, &closure);
    out = std::make_shared<SquirrelFunctionHandle>(closure, releaseQueue);
    return true;
}

bool SquirrelVM::GetStringMap(int index, std::map<std::string, std::string>& out)
{
    SQInteger slot = TypedSlot(index, OT_TABLE, "Expected a table");
    if (!slot || !EnsureStack(3))
        return false;
    SQInteger top = sq_gettop(state);
    std::map<std::string, std::string> pairs;
    sq_pushnull(state);
    while (SQ_SUCCEEDED(sq_next(state, slot)))
    {
        if (sq_gettype(state, -2) != OT_STRING || sq_gettype(state, -1) != OT_STRING)
        {
            sq_settop(state, top);
            SetError("Expected string keys and values");
            return false;
        }
        pairs.insert_or_assign(std::string(TextAt(state, -2)), std::string(TextAt(state, -1)));
        sq_pop(state, 2);
    }
    sq_settop(state, top);
    for (auto& [key, value] : pairs)
        out.insert_or_assign(key, std::move(value));
    return true;
}

void SquirrelVM::PushBool(bool value)
{
    if (EnsureStack(1))
        sq_pushbool(state, value ? SQTrue : SQFalse);
}

void SquirrelVM::PushFloat(float value)
{
    if (EnsureStack(1))
        sq_pushfloat(state, value);
}

void SquirrelVM::PushString(const char* text)
{
    if (!EnsureStack(1))
        return;
    if (text)
        PushText(text);
    else
        sq_pushnull(state);
}

void SquirrelVM::PushString(const std::string& text)
{
    if (EnsureStack(1))
        sq_pushstring(state, text.data(), static_cast<SQInteger>(text.size()));
}

void SquirrelVM::PushInt64(int64_t value)
{
    if (EnsureStack(1))
        sq_pushinteger(state, value);
}

void SquirrelVM::NewArray()
{
    if (EnsureStack(1))
        sq_newarray(state, 0);
}

void SquirrelVM::SetIndex(int)
{
    if (sq_gettop(state) >= 2 && sq_gettype(state, -2) == OT_ARRAY)
        sq_arrayappend(state, -2);
}

void SquirrelVM::GetArgument(int index, Argument& out, int depth)
{
    SQInteger top = sq_gettop(state);
    SQInteger slot = index > 0 ? SQInteger{index} + 1 : top + index + 1;
    ScriptContext::ReadBudget budget;
    ReadValue(slot, out, depth, budget);
}

bool SquirrelVM::GetArgumentList(int index, ScriptContext::ArgumentList& out)
{
    SQInteger slot = TypedSlot(index, OT_ARRAY, "Expected an array value");
    if (!slot || !EnsureStack(1))
        return false;
    SQInteger top = sq_gettop(state);
    SQInteger size = sq_getsize(state, slot);
    ScriptContext::ReadBudget budget;
    for (SQInteger position = 0; position < size; ++position)
    {
        if (!budget.MayReadMore())
            break;
        sq_pushinteger(state, position);
        if (SQ_FAILED(sq_rawget(state, slot)))
            break;
        ReadValue(sq_gettop(state), out.emplace_back(), 0, budget);
        sq_poptop(state);
    }
    sq_settop(state, top);
    return true;
}

namespace
{
// In place: the values read are mostly fresh ones, already Nil, and scalars,
// which then need no new variant built and moved in.
void SetNil(Argument& out)
{
    if (out.value.index() != 0)
        out.value.emplace<int64_t>(0);
    else
        *std::get_if<int64_t>(&out.value) = 0;
    out.type = ArgumentType::Nil;
}

void SetInteger(Argument& out, ArgumentType type, int64_t value)
{
    out.value = value;
    out.type = type;
}
}

void SquirrelVM::ReadValue(SQInteger slot, Argument& out, int depth, ScriptContext::ReadBudget& budget)
{
    SetNil(out);
    if (!budget.Take())
        return;
    if (depth > ScriptContext::MaxArgumentDepth)
    {
        budget.CutTooDeep();
        return;
    }
    if (slot < 1 || slot > sq_gettop(state))
        return;
    SQObjectType type = sq_gettype(state, slot);
    switch (type)
    {
    case OT_NULL: return;
    case OT_BOOL:
    {
        SQBool flag = SQFalse;
        sq_getbool(state, slot, &flag);
        SetInteger(out, ArgumentType::Boolean, flag ? 1 : 0);
        return;
    }
    case OT_INTEGER:
    {
        SQInteger integer = 0;
        sq_getinteger(state, slot, &integer);
        SetInteger(out, ArgumentType::Integer, int64_t{integer});
        return;
    }
    case OT_FLOAT:
    {
        SQFloat number = 0;
        sq_getfloat(state, slot, &number);
        out.value = double{number};
        out.type = ArgumentType::Number;
        return;
    }
    case OT_STRING:
    {
        // Paid for by the bytes it copies, since many references to one
        // string copy it as often.
        std::string_view text = TextAt(state, slot);
        if (budget.TakeText(text.size()))
        {
            out.value.emplace<std::string>(text);
            out.type = ArgumentType::String;
        }
        return;
    }
    case OT_TABLE:
        out.type = ArgumentType::Table;
        ReadTable(slot, out.value.emplace<ScriptContext::Table>(), depth + 1, budget);
        return;
    case OT_ARRAY:
        out.type = ArgumentType::Array;
        ReadArray(slot, out.value.emplace<ScriptContext::Array>(), depth + 1, budget);
        return;
    default:
        spdlog::warn("[ScriptContext::Argument] Failed to read unsupported argument type {}.",
                     static_cast<int64_t>(type));
        return;
    }
}

// Walks the entries of the table or array at `slot`, each with its key and
// its value on top of the stack, as far as the budget goes.
template <typename ReadEntry>
void SquirrelVM::ReadEntries(SQInteger slot, const char* kind, ScriptContext::ReadBudget& budget, ReadEntry&& readEntry)
{
    if (sq_gettop(state) + 3 > MaxStackSlots || SQ_FAILED(sq_reservestack(state, 3)))
    {
        spdlog::warn("[ScriptContext::Argument] Not enough Squirrel stack space to read a nested {}, reading it as "
                     "empty.",
                     kind);
        return;
    }
    SQInteger top = sq_gettop(state);
    sq_pushnull(state);
    while (SQ_SUCCEEDED(sq_next(state, slot)))
    {
        if (!budget.MayReadMore())
            break;
        SQInteger value = sq_gettop(state);
        readEntry(value - 1, value);
        sq_pop(state, 2);
    }
    sq_settop(state, top);
}

void SquirrelVM::ReadTable(SQInteger slot, ScriptContext::Table& out, int depth, ScriptContext::ReadBudget& budget)
{
    ReadEntries(slot, "table", budget, [&](SQInteger key, SQInteger value) {
        ReadValue(key, out.keys.emplace_back(), depth, budget);
        ReadValue(value, out.values.emplace_back(), depth, budget);
    });
}

void SquirrelVM::ReadArray(SQInteger slot, ScriptContext::Array& out, int depth, ScriptContext::ReadBudget& budget)
{
    ReadEntries(slot, "array", budget, [&](SQInteger key, SQInteger value) {
        SQInteger position = 0;
        sq_getinteger(state, key, &position);
        ReadValue(value, out[position], depth, budget);
    });
}

bool SquirrelVM::PushArgument(const Argument& value)
{
    return PushValue(value);
}

void SquirrelVM::PushTable(const ScriptContext::Table& table)
{
    if (EnsureStack(1))
        PushTableValue(table);
}

void SquirrelVM::PushArray(const ScriptContext::Array& array)
{
    if (EnsureStack(1))
        PushArrayValue(array);
}

// Pushes exactly one value, or nothing and false when the stack has no room
// for it and all it holds.
bool SquirrelVM::PushValue(const Argument& value)
{
    if (!EnsureStack(1))
        return false;
    switch (value.type)
    {
    case ArgumentType::Nil: sq_pushnull(state); return true;
    case ArgumentType::Integer: sq_pushinteger(state, std::get<int64_t>(value.value)); return true;
    case ArgumentType::Number: sq_pushfloat(state, NarrowToFloat(std::get<double>(value.value))); return true;
    case ArgumentType::Boolean: sq_pushbool(state, std::get<int64_t>(value.value) != 0); return true;
    case ArgumentType::String:
    {
        const std::string& text = std::get<std::string>(value.value);
        sq_pushstring(state, text.data(), static_cast<SQInteger>(text.size()));
        return true;
    }
    case ArgumentType::Table: return PushTableValue(std::get<ScriptContext::Table>(value.value));
    case ArgumentType::Array: return PushArrayValue(std::get<ScriptContext::Array>(value.value));
    default:
        sq_pushnull(state);
        spdlog::warn("[ScriptContext::Argument] Push - unsupported argument type: {}", static_cast<int>(value.type));
        return true;
    }
}

namespace
{
// A sequence of another engine, or a 1-based Table: the keys are exactly the
// Integers 1, 2, ..., n in this order.
bool IsSequence(const ScriptContext::Table& table, size_t pairs)
{
    if (pairs == 0)
        return false;
    for (size_t i = 0; i < pairs; ++i)
    {
        const Argument& key = table.keys[i];
        if (key.type != ArgumentType::Integer || std::get<int64_t>(key.value) != static_cast<int64_t>(i) + 1)
            return false;
    }
    return true;
}
}

bool SquirrelVM::PushTableValue(const ScriptContext::Table& table)
{
    SQInteger base = sq_gettop(state);
    if (!EnsureStack(3))
        return false;
    size_t pairs = table.PairCount();
    if (IsSequence(table, pairs))
    {
        sq_newarray(state, 0);
        for (size_t i = 0; i < pairs; ++i)
        {
            if (!PushValue(table.values[i]))
            {
                sq_settop(state, base);
                return false;
            }
            sq_arrayappend(state, -2);
        }
        return true;
    }
    sq_newtable(state);
    SQInteger container = sq_gettop(state);
    for (size_t i = 0; i < pairs; ++i)
    {
        if (!PushTableKey(table.keys[i]))
            continue;
        if (!PushValue(table.values[i]))
        {
            sq_settop(state, base);
            return false;
        }
        sq_newslot(state, container, SQFalse);
        // A refused slot leaves its key and value behind.
        sq_settop(state, container);
    }
    return true;
}

// Squirrel refuses null keys, and a NaN key hashes by an undefined
// conversion; such keys can arrive from a client's event: the pair is skipped.
bool SquirrelVM::PushTableKey(const Argument& key)
{
    bool isNaN = key.type == ArgumentType::Number && std::isnan(std::get<double>(key.value));
    if (key.type != ArgumentType::Nil && key.type != ArgumentType::Unsupported && !isNaN &&
        static_cast<int>(key.type) <= static_cast<int>(ArgumentType::String))
        return PushValue(key);
    spdlog::warn("[ScriptContext::Argument] Skipping a table pair whose key is null or NaN.");
    return false;
}

bool SquirrelVM::PushArrayValue(const ScriptContext::Array& array)
{
    SQInteger base = sq_gettop(state);
    if (!EnsureStack(3))
        return false;
    const auto size = static_cast<SQInteger>(array.size());
    sq_newarray(state, size);
    SQInteger container = sq_gettop(state);
    size_t skipped = 0;
    for (const auto& [index, element] : array)
    {
        // A Squirrel array has no holes: an index beyond its entries, as a
        // client can send, has no place in it.
        if (index < 0 || index >= size)
        {
            ++skipped;
            continue;
        }
        sq_pushinteger(state, index);
        if (!PushValue(element))
        {
            sq_settop(state, base);
            return false;
        }
        sq_rawset(state, container);
        sq_settop(state, container);
    }
    if (skipped)
        spdlog::warn("[ScriptContext::Argument] Skipped {} array entries whose index lies beyond the array's {} "
                     "entries.", skipped, size);
    return true;
}
