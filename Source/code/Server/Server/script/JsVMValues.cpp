// JsVM: argument getters, result pushers and the conversion between
// JavaScript values and ScriptContext values. Reading a value may run script
// code (getters, proxies); whatever that code throws is discarded here, and
// the value reads as nil or empty instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "script/JsFunctionHandle.h"
#include "script/JsVM.h"
#include "script/NumberNarrowing.h"

using ScriptContext::ArgumentType;

namespace
{
// 2^53 - 1, the largest magnitude up to which a double holds whole numbers without gaps. ReadValue
// reports a whole number beyond it as Number, not Integer.
constexpr double MaxSafeInteger = 9007199254740991.0;
// 4294967294, the highest index a JavaScript array can have, since its length must itself fit in
// 32 unsigned bits.
constexpr int64_t MaxArrayIndex = int64_t{0xFFFFFFFE};

// The range test comes first because casting an out-of-range double to int32_t is undefined
// behaviour. NaN fails the comparisons, 3.5 fails the round trip, and -0.0 passes because it
// equals 0.
bool IsInt32(double value)
{
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max() &&
           value == static_cast<double>(static_cast<int32_t>(value));
}
}

bool JsVM::IsArgument(int index) const
{
    // Indices are 1-based and belong to the innermost native frame. With no native running nothing
    // is an argument, so the getters see undefined.
    return !frames.empty() && index >= 1 && index <= frames.back().argc;
}

JSValueConst JsVM::Argument(int index) const
{
    // The result is borrowed from the caller's argument array and must not be freed; a getter that
    // keeps it has to duplicate it. A missing argument and an explicit undefined look the same
    // here, and IsArgument tells them apart.
    return IsArgument(index) ? frames.back().argv[index - 1] : JS_UNDEFINED;
}

const char* JsVM::TypeName(JSValueConst value) const
{
    if (JS_IsBool(value))
        return "boolean";
    if (JS_IsNull(value))
        return "null";
    if (JS_IsUndefined(value) || JS_IsUninitialized(value))
        return "undefined";
    if (JS_IsNumber(value))
        return "number";
    if (JS_IsString(value))
        return "string";
    // Functions and arrays are objects too, so the narrower tests run first. What falls through to
    // the end, such as a symbol or a BigInt, is named "value".
    if (JS_IsFunction(context, value))
        return "function";
    if (JS_IsObject(value))
        return JS_IsArray(context, value) > 0 ? "array" : "object";
    return "value";
}

void JsVM::ArgError(int index, const char* expected)
{
    ThrowError(fmt::format("bad argument #{} to '{}' ({} expected, got {})", index, CurrentNativeName(), expected,
                           TypeName(Argument(index))));
}

bool JsVM::ToText(JSValueConst value, std::string& out)
{
    size_t length = 0;
    // The text is UTF-8 with its length given apart, so zero bytes inside it survive the copy. The
    // engine owns the buffer until JS_FreeCString. The conversion fails for a symbol, for example,
    // and then the pending exception is cleared here, so callers need not do it.
    const char* text = JS_ToCStringLen(context, &length, value);
    if (!text)
    {
        DiscardException();
        return false;
    }
    out.assign(text, length);
    JS_FreeCString(context, text);
    return true;
}

int JsVM::GetArgCount()
{
    return frames.empty() ? 0 : frames.back().argc;
}

ArgumentType JsVM::GetArgType(int index)
{
    JSValueConst value = Argument(index);
    if (JS_IsBool(value))
        return ArgumentType::Boolean;
    // Integer here means that the number fits in 32 bits: 7 is Integer, while 3000000000 is
    // Number. ReadValue draws the line at MaxSafeInteger instead and calls both Integer.
    if (JS_IsNumber(value))
        return IsInt32(ToDouble(value)) ? ArgumentType::Integer : ArgumentType::Number;
    if (JS_IsString(value))
        return ArgumentType::String;
    if (JS_IsNull(value) || JS_IsUndefined(value))
        return ArgumentType::Nil;
    if (JS_IsFunction(context, value))
        return ArgumentType::Unsupported;
    if (JS_IsObject(value))
    {
        int isArray = JS_IsArray(context, value);
        // JS_IsArray throws for a revoked proxy. The exception must not stay pending, and the
        // value then counts as a table.
        if (isArray < 0)
            DiscardException();
        return isArray > 0 ? ArgumentType::Array : ArgumentType::Table;
    }
    return ArgumentType::Unsupported;
}

// The language's own ToInt32: the exact value modulo 2^32, which beyond the
// 64-bit range and for infinities is not the low bits of GetInt64's value.
bool JsVM::GetInt(int index, int32_t& out)
{
    return GetNumber(index, out, [this](JSValueConst value) {
        int32_t bits = 0;
        // The value is already known to be a number, so the conversion runs no script and cannot
        // throw. 4294967297 gives 1 and 3.7 gives 3.
        JS_ToInt32(context, &bits, value);
        return bits;
    });
}

bool JsVM::GetInt64(int index, int64_t& out)
{
    return GetNumber(index, out, [this](JSValueConst value) { return NarrowToInt64(ToDouble(value)); });
}

bool JsVM::GetFloat(int index, float& out)
{
    return GetNumber(index, out, [this](JSValueConst value) { return NarrowToFloat(ToDouble(value)); });
}

template <typename Number, typename Convert>
bool JsVM::GetNumber(int index, Number& out, Convert&& convert)
{
    JSValueConst value = Argument(index);
    // No coercion takes place: the string "5" is refused, although GetString accepts the number 5.
    // On refusal `out` keeps its earlier value and the error is raised in the running native's
    // name.
    if (!JS_IsNumber(value))
    {
        ArgError(index, "number");
        return false;
    }
    out = convert(value);
    return true;
}

double JsVM::ToDouble(JSValueConst number)
{
    double value = 0;
    JS_ToFloat64(context, &value, number);
    return value;
}

bool JsVM::GetBool(int index, bool& out)
{
    // Follows JavaScript truthiness and raises no error: 0, "" and NaN are false, but "0" and an
    // empty object are true. A missing argument reads as false, so the getter succeeds whatever
    // was passed.
    out = IsArgument(index) && JS_ToBool(context, Argument(index)) > 0;
    return true;
}

bool JsVM::GetString(int index, std::string& out)
{
    JSValueConst value = Argument(index);
    // ToText leaves `out` as it was when it fails.
    if (!(JS_IsString(value) || JS_IsNumber(value) || JS_IsBool(value)) || !ToText(value, out))
    {
        ArgError(index, "string");
        return false;
    }
    return true;
}

bool JsVM::GetFunction(int index, ScriptFunctionPtr& out)
{
    JSValueConst value = Argument(index);
    if (!JS_IsFunction(context, value))
    {
        ArgError(index, "function");
        return false;
    }
    int32_t id = nextRefId++;
    // The map's duplicate keeps the function alive after the native returns, when the argument
    // array is gone. The handle holds just the id and the queue, so dropping it need not touch the
    // engine on whatever thread that happens.
    functionRefs[id] = JS_DupValue(context, value);
    out = std::make_shared<JsFunctionHandle>(id, releaseQueue);
    return true;
}

bool JsVM::GetStringMap(int index, std::map<std::string, std::string>& out)
{
    JSValueConst value = Argument(index);
    // Comparing with 0 refuses both real arrays and a failed check (-1). That failure leaves an
    // exception pending, which has to be cleared before ArgError raises its own.
    if (!JS_IsObject(value) || JS_IsFunction(context, value) || JS_IsArray(context, value) != 0)
    {
        if (JS_HasException(context))
            DiscardException();
        ArgError(index, "object");
        return false;
    }
    JSPropertyEnum* properties = nullptr;
    uint32_t count = 0;
    if (JS_GetOwnPropertyNames(context, &properties, &count, value, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
    {
        // An object whose keys cannot be listed counts as empty: the loop is skipped, `out` stays
        // as it is and the call succeeds.
        DiscardException();
        properties = nullptr;
        count = 0;
    }
    // Pairs are gathered apart from `out`, so one bad value refuses the whole object without
    // leaving half of it behind. {a: 1, b: true} gives "1" and "true", while {a: null} is refused.
    std::map<std::string, std::string> pairs;
    bool wellFormed = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!wellFormed)
            continue;
        // May run a getter, and an exception thrown there makes the object malformed instead of
        // reaching the script.
        JSValue property = JS_GetProperty(context, value, properties[i].atom);
        std::string key, text;
        const char* name = JS_AtomToCString(context, properties[i].atom);
        if (name)
        {
            key = name;
            JS_FreeCString(context, name);
        }
        if (!name || !(JS_IsString(property) || JS_IsNumber(property) || JS_IsBool(property)) ||
            !ToText(property, text))
        {
            // ToText has already cleared its own failure, so an exception is pending just when
            // reading the property or its name failed.
            if (JS_IsException(property) || !name)
                DiscardException();
            wellFormed = false;
        }
        else
            pairs.insert_or_assign(std::move(key), std::move(text));
        JS_FreeValue(context, property);
    }
    FreePropertyEnum(properties, count);
    if (!wellFormed)
    {
        ThrowError(fmt::format("bad argument #{} to '{}' (object of strings expected)", index, CurrentNativeName()));
        return false;
    }
    // Merges into the caller's map: keys already there are overwritten and the rest are kept.
    for (auto& [key, text] : pairs)
        out.insert_or_assign(key, std::move(text));
    return true;
}

// JS_GetOwnPropertyNames hands over the array along with one reference per atom, and both must go
// back to the engine. A null list is accepted because GetStringMap resets it when listing fails.
void JsVM::FreePropertyEnum(JSPropertyEnum* properties, uint32_t count)
{
    if (!properties)
        return;
    for (uint32_t i = 0; i < count; ++i)
        JS_FreeAtom(context, properties[i].atom);
    js_free(context, properties);
}

// Takes ownership of `value` whatever the outcome: it is stored, or freed when the stack is full.
// An exception marker is not stored; its pending exception is discarded. Callers must not free the
// value afterwards, and false means that the stack did not grow.
bool JsVM::Push(JSValue value)
{
    if (JS_IsException(value))
    {
        DiscardException();
        return false;
    }
    if (values.size() >= MaxStackValues)
    {
        JS_FreeValue(context, value);
        return false;
    }
    values.push_back(value);
    return true;
}

void JsVM::PushBool(bool value)
{
    Push(JS_NewBool(context, value));
}

void JsVM::PushFloat(float value)
{
    Push(JS_NewFloat64(context, value));
}

// A fixed text is pushed again and again (a resource state on every export
// call), so the last short one stays made: strings are immutable, and no
// script can tell one string from another of the same text.
void JsVM::PushString(const char* text)
{
    // A null pointer becomes JavaScript null. The kept value is duplicated for the stack, since
    // popping frees one reference and the one in `lastText` has to survive.
    if (!text)
        Push(JS_NULL);
    else if (!JS_IsUndefined(lastText.value) && lastText.text == text)
        Push(JS_DupValue(context, lastText.value));
    else
        Push(KeepText(text, JS_NewString(context, text)));
}

JSValue JsVM::KeepText(const char* text, JSValue value)
{
    // Passes the caller's reference through unchanged and takes a second one for `lastText`. A
    // longer text leaves the kept one in place, so one large push does not evict a short text that
    // keeps coming back.
    if (JS_IsException(value) || std::strlen(text) > MaxKeptTextBytes)
        return value;
    JS_FreeValue(context, lastText.value);
    lastText.text = text;
    lastText.value = JS_DupValue(context, value);
    return value;
}

void JsVM::PushString(const std::string& text)
{
    // Passing the size keeps zero bytes inside the text, which the C string overload would end at.
    Push(JS_NewStringLen(context, text.data(), text.size()));
}

void JsVM::PushInt64(int64_t value)
{
    Push(JS_NewInt64(context, value));
}

void JsVM::PushUInt64(uint64_t value)
{
    // 2147483648, the first value that no longer fits in int32_t. From there on the number is a
    // double, exact up to 2^53 and rounded to the nearest double above that.
    constexpr uint64_t FirstDouble = uint64_t{1} << 31;
    Push(value < FirstDouble ? JS_NewInt32(context, static_cast<int32_t>(value))
                             : JS_NewFloat64(context, static_cast<double>(value)));
}

void JsVM::NewArray()
{
    // The array stays on the stack as the target of SetIndex: NewArray, push a value, SetIndex(1)
    // stores it as element 0.
    Push(JS_NewArray(context));
}

bool JsVM::ReadLength(JSValueConst array, int64_t& length)
{
    // On a proxy this can run script, and so can converting an object found as the length. If
    // either throws, the exception is dropped, the length is 0 and the result is false. A missing
    // length converts to 0 and counts as read.
    JSValue property = JS_GetProperty(context, array, lengthAtom);
    length = 0;
    bool read = !JS_IsException(property) && JS_ToInt64(context, &length, property) == 0;
    JS_FreeValue(context, property);
    if (!read)
        DiscardException();
    // A proxy may report a negative length, which would otherwise become a negative index in
    // SetIndex.
    length = std::max<int64_t>(length, 0);
    return read;
}

// Pops the top value and stores it in the one below, which stays on the stack. Positions are
// 1-based, so 3 writes index 2. A position below 1 appends: ReadLength replaces the index with the
// current length.
void JsVM::SetIndex(int position)
{
    if (values.size() < 2)
        return;
    JSValue value = values.back();
    values.pop_back();
    JSValueConst target = values.back();
    int64_t index = int64_t{position} - 1;
    if (position < 1)
        ReadLength(target, index);
    // The engine consumes `value` even when the store fails, so it is not freed here. `target` is
    // borrowed from the stack.
    if (JS_SetPropertyInt64(context, target, index, value) < 0)
        DiscardException();
}

void JsVM::PopValues(int count)
{
    // Clamped at both ends: a negative count drops nothing, and one larger than the stack empties
    // it.
    size_t dropped = std::min(static_cast<size_t>(std::max(count, 0)), values.size());
    for (size_t i = 0; i < dropped; ++i)
    {
        JS_FreeValue(context, values.back());
        values.pop_back();
    }
}

JSValueConst JsVM::ValueAt(int index) const
{
    if (index > 0)
        return Argument(index);
    // -1 is the top: with five values, -2 is values[3]. Widening before the negation matters
    // because negating the smallest int would overflow. Index 0 and depths beyond the stack read
    // as undefined.
    if (index < 0 && static_cast<size_t>(-static_cast<int64_t>(index)) <= values.size())
        return values[values.size() - static_cast<size_t>(-static_cast<int64_t>(index))];
    return JS_UNDEFINED;
}

void JsVM::GetArgument(int index, ScriptContext::Argument& out, int depth)
{
    JSValueConst value = ValueAt(index);
    // One budget covers the whole nested read, so many small containers count against the same
    // limit as one large one.
    ScriptContext::ReadBudget budget;
    ReadValue(value, out, depth, budget);
}

bool JsVM::GetArgumentList(int index, ScriptContext::ArgumentList& out)
{
    JSValueConst value = ValueAt(index);
    int isArray = JS_IsObject(value) ? JS_IsArray(context, value) : 0;
    if (isArray <= 0)
    {
        if (isArray < 0)
            DiscardException();
        ArgError(index, "array");
        return false;
    }
    ScriptContext::ReadBudget budget;
    // Appends to `out`, and the elements share one budget. A hole or an unreadable element still
    // adds its entry, so later ones keep their positions.
    ReadElements(value, budget,
                 [&](JSValueConst element, int64_t) { ReadValue(element, out.emplace_back(), 0, budget); });
    return true;
}

void JsVM::ReadValue(JSValueConst value, ScriptContext::Argument& out, int depth, ScriptContext::ReadBudget& budget)
{
    // Resetting first lets the early returns below leave an empty argument rather than old
    // contents.
    out = ScriptContext::Argument{};
    if (!budget.Take())
        return;
    // Together with the budget this ends the read of an object that contains itself, since each
    // nested container is read one level deeper.
    if (depth > ScriptContext::MaxArgumentDepth)
    {
        budget.CutTooDeep();
        return;
    }
    if (JS_IsNull(value) || JS_IsUndefined(value) || JS_IsUninitialized(value))
        return;
    if (JS_IsBool(value))
    {
        out = {ArgumentType::Boolean, int64_t{JS_VALUE_GET_BOOL(value) ? 1 : 0}};
        return;
    }
    if (JS_IsNumber(value))
    {
        double number = ToDouble(value);
        // 5.0 becomes Integer 5, while 0.5 and 2^53 stay Number. NaN fails the first comparison,
        // and infinity passes it but fails the second.
        if (std::trunc(number) == number && std::fabs(number) <= MaxSafeInteger)
            out = {ArgumentType::Integer, static_cast<int64_t>(number)};
        else
            out = {ArgumentType::Number, number};
        return;
    }
    if (JS_IsString(value))
    {
        std::string text;
        ToText(value, text);
        // A text the budget refuses is dropped whole, not shortened, and `out` stays empty.
        if (budget.TakeText(text.size()))
            out = {ArgumentType::String, std::move(text)};
        return;
    }
    // Takes in functions at any nesting level as well as symbols and BigInts. They read as nil
    // with a warning, and the read around them goes on.
    if (JS_IsFunction(context, value) || !JS_IsObject(value))
    {
        spdlog::warn("[ScriptContext::Argument] Failed to read unsupported argument type {}.", TypeName(value));
        return;
    }
    int isArray = JS_IsArray(context, value);
    if (isArray < 0)
        DiscardException();
    if (isArray > 0)
    {
        // The empty container is put in place first and then filled through a reference into
        // `out`, which avoids copying a finished array.
        out = {ArgumentType::Array, ScriptContext::Array{}};
        ReadArray(value, std::get<ScriptContext::Array>(out.value), depth + 1, budget);
        return;
    }
    out = {ArgumentType::Table, ScriptContext::Table{}};
    ReadObject(value, std::get<ScriptContext::Table>(out.value), depth + 1, budget);
}

void JsVM::ReadArray(JSValueConst array, ScriptContext::Array& out, int depth, ScriptContext::ReadBudget& budget)
{
    // Keys are the JavaScript indices, starting at 0, and a hole is stored as a nil element.
    ReadElements(array, budget, [&](JSValueConst element, int64_t i) { ReadValue(element, out[i], depth, budget); });
}

// Walks the elements of an array from index 0 to its length, holes included.
// Every element takes from the budget, so an array whose length runs into the
// billions reads only as far as one read may go.
template <typename ReadElement>
void JsVM::ReadElements(JSValueConst array, ScriptContext::ReadBudget& budget, ReadElement&& readElement)
{
    int64_t length = 0;
    // The length is taken once. If a getter shrinks the array during the walk, the remaining
    // indices simply read as undefined.
    ReadLength(array, length);
    for (int64_t i = 0; i < length; ++i)
    {
        // Tested before the element is fetched, so no getter runs for an element that could not be
        // stored.
        if (budget.IsSpent())
        {
            budget.Take();
            break;
        }
        JSValue element = JS_GetPropertyUint32(context, array, static_cast<uint32_t>(i));
        if (JS_IsException(element))
            DiscardException();
        readElement(element, i);
        JS_FreeValue(context, element);
    }
}

void JsVM::ReadObject(JSValueConst object, ScriptContext::Table& out, int depth, ScriptContext::ReadBudget& budget)
{
    JSPropertyEnum* properties = nullptr;
    uint32_t count = 0;
    // Lists own enumerable string keys; symbols and inherited properties are left out. Array-like
    // keys stay strings, so {1: "a"} gives the String key "1" and not an Integer.
    if (JS_GetOwnPropertyNames(context, &properties, &count, object, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
    {
        DiscardException();
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        if (budget.IsSpent())
        {
            budget.Take();
            break;
        }
        const char* name = JS_AtomToCString(context, properties[i].atom);
        if (!name)
        {
            DiscardException();
            continue;
        }
        std::string key = name;
        JS_FreeCString(context, name);
        // A key is paid for as one value plus its text before its property is read; ReadValue then
        // charges for the value. Leaving by break rather than return still reaches
        // FreePropertyEnum.
        if (!budget.Take() || !budget.TakeText(key.size()))
            break;
        JSValue property = JS_GetProperty(context, object, properties[i].atom);
        if (JS_IsException(property))
            DiscardException();
        // Key and value are appended in step, since a pair is matched by its position in the two
        // lists. A getter that threw leaves its key with a nil value.
        out.keys.push_back({ArgumentType::String, std::move(key)});
        ReadValue(property, out.values.emplace_back(), depth, budget);
        JS_FreeValue(context, property);
    }
    FreePropertyEnum(properties, count);
}

bool JsVM::PushArgument(const ScriptContext::Argument& value)
{
    // Checked before the conversion, so a full stack does not cost building a large nested value
    // just to free it.
    if (values.size() >= MaxStackValues)
        return false;
    return Push(ToValue(value));
}

void JsVM::PushTable(const ScriptContext::Table& table)
{
    Push(ToTable(table));
}

void JsVM::PushArray(const ScriptContext::Array& array)
{
    Push(ToArray(array));
}

// Never an exception: a value the engine cannot make (out of memory) is null.
JSValue JsVM::ToValue(const ScriptContext::Argument& value)
{
    JSValue made = JS_NULL;
    switch (value.type)
    {
    case ArgumentType::Nil: return JS_NULL;
    case ArgumentType::Integer:
    {
        int64_t number = std::get<int64_t>(value.value);
        // Small integers get the engine's int32 form, others become doubles. Beyond 2^53 that
        // rounds: 9007199254740993 arrives as 9007199254740992.
        made = number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()
                   ? JS_NewInt32(context, static_cast<int32_t>(number))
                   : JS_NewFloat64(context, static_cast<double>(number));
        break;
    }
    case ArgumentType::Number: made = JS_NewFloat64(context, std::get<double>(value.value)); break;
    case ArgumentType::Boolean: made = JS_NewBool(context, std::get<int64_t>(value.value) != 0); break;
    case ArgumentType::String:
    {
        const std::string& text = std::get<std::string>(value.value);
        made = JS_NewStringLen(context, text.data(), text.size());
        break;
    }
    case ArgumentType::Table: made = ToTable(std::get<ScriptContext::Table>(value.value)); break;
    case ArgumentType::Array: made = ToArray(std::get<ScriptContext::Array>(value.value)); break;
    default:
        spdlog::warn("[ScriptContext::Argument] Push - unsupported argument type: {}", static_cast<int>(value.type));
        return JS_NULL;
    }
    // Clearing the failure here lets ToTable and ToArray store the result directly: one element
    // that cannot be made becomes null and its container survives.
    if (!JS_IsException(made))
        return made;
    DiscardException();
    return JS_NULL;
}

// Property keys are text, so Integer 7 and String "7" end up as the same key, and in ToTable the
// later pair wins. For a key type without a text form the result is false and ToTable skips the
// pair.
bool JsVM::KeyText(const ScriptContext::Argument& key, std::string& out)
{
    switch (key.type)
    {
    case ArgumentType::Integer: out = std::to_string(std::get<int64_t>(key.value)); return true;
    case ArgumentType::Number:
    {
        // The engine's own number form is the shortest that reads back.
        JSValue number = JS_NewFloat64(context, std::get<double>(key.value));
        bool written = ToText(number, out);
        JS_FreeValue(context, number);
        return written;
    }
    case ArgumentType::Boolean: out = std::get<int64_t>(key.value) ? "true" : "false"; return true;
    case ArgumentType::String: out = std::get<std::string>(key.value); return true;
    default:
        spdlog::warn("[ScriptContext::Table] Push - unsupported key type: {}", static_cast<int>(key.type));
        return false;
    }
}

// True for the Integer keys 1 to n in exactly that order. Keys 1, 2, 4 or 2, 1 make a plain
// object, and so does an empty table, which becomes {} and not [].
bool JsVM::IsSequence(const ScriptContext::Table& table)
{
    size_t pairs = table.PairCount();
    if (pairs == 0)
        return false;
    for (size_t i = 0; i < pairs; ++i)
    {
        const ScriptContext::Argument& key = table.keys[i];
        if (key.type != ArgumentType::Integer || std::get<int64_t>(key.value) != static_cast<int64_t>(i) + 1)
            return false;
    }
    return true;
}

JSValue JsVM::ToTable(const ScriptContext::Table& table)
{
    size_t pairs = table.PairCount();
    if (IsSequence(table))
    {
        JSValue array = JS_NewArray(context);
        if (JS_IsException(array))
            return array;
        // Key 1 lands at index 0. Defining the property consumes the value even on failure, so
        // there is nothing to free after an error.
        for (size_t i = 0; i < pairs; ++i)
            if (JS_DefinePropertyValueUint32(context, array, static_cast<uint32_t>(i), ToValue(table.values[i]),
                                             JS_PROP_C_W_E) < 0)
                DiscardException();
        return array;
    }
    JSValue object = JS_NewObject(context);
    if (JS_IsException(object))
        return object;
    for (size_t i = 0; i < pairs; ++i)
    {
        std::string key;
        if (KeyText(table.keys[i], key))
            DefineOwn(object, key, ToValue(table.values[i]));
    }
    return object;
}

JSValue JsVM::ToArray(const ScriptContext::Array& array)
{
    JSValue made = JS_NewArray(context);
    if (JS_IsException(made))
        return made;
    // Indices are kept as they are, without the shift of ToTable: elements 0 and 5 make an array
    // of length 6 with holes between. Index -1 becomes the key "-1" and leaves the length alone.
    for (const auto& [index, element] : array)
    {
        // Indices a client may send beyond an array's own become plain keys.
        if (index >= 0 && index <= MaxArrayIndex)
        {
            if (JS_DefinePropertyValueUint32(context, made, static_cast<uint32_t>(index), ToValue(element),
                                             JS_PROP_C_W_E) < 0)
                DiscardException();
        }
        else
            DefineOwn(made, std::to_string(index), ToValue(element));
    }
    return made;
}

// Outside keys are defined, never assigned: "__proto__" must stay a key and
// not become the object's prototype.
void JsVM::DefineOwn(JSValueConst object, const std::string& key, JSValue value)
{
    JSAtom atom = JS_NewAtomLen(context, key.data(), key.size());
    if (atom == JS_ATOM_NULL)
    {
        DiscardException();
        // The value has not reached the engine yet, so this path frees it itself.
        // JS_DefinePropertyValue below consumes it whether or not it succeeds.
        JS_FreeValue(context, value);
        return;
    }
    // The flags make an ordinary configurable, writable and enumerable property, so defining the
    // same key again replaces the earlier value.
    if (JS_DefinePropertyValue(context, object, atom, value, JS_PROP_C_W_E) < 0)
        DiscardException();
    JS_FreeAtom(context, atom);
}
