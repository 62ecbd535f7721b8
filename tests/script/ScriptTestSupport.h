// Helpers shared by the script tests: the log capture and builders of values.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "script/ScriptContext.h"

namespace ScriptTest
{
using ScriptContext::Argument;
using ScriptContext::ArgumentType;

using ::LogCapture;

// What a script gets when a call goes over one of its budgets.
inline constexpr const char* TimeBudgetError = "Script exceeded its execution time budget of 5000 ms.";
inline constexpr const char* MemoryBudgetError = "Script exceeded its memory budget of 256 MiB.";

// The zero is only there to fill the variant. Show has no case for Nil and prints its type number,
// so the payload never reaches a comparison.
inline Argument Nil()
{
    return {ArgumentType::Nil, int64_t{0}};
}
inline Argument Int(int64_t value)
{
    return {ArgumentType::Integer, value};
}
inline Argument Num(double value)
{
    return {ArgumentType::Number, value};
}
// A boolean sits in the integer alternative as 0 or 1, which is why Show reads it with
// std::get<int64_t>. Storing a bool here would make that read throw.
inline Argument Bool(bool value)
{
    return {ArgumentType::Boolean, int64_t{value ? 1 : 0}};
}
inline Argument Str(std::string text)
{
    return {ArgumentType::String, std::move(text)};
}
// Keys and values pair up by position, and nothing here checks that the two lists are equally
// long.
inline Argument TableOf(std::vector<Argument> keys, std::vector<Argument> values)
{
    return {ArgumentType::Table, ScriptContext::Table{std::move(keys), std::move(values)}};
}
inline Argument ArrayOf(std::initializer_list<std::pair<const int64_t, Argument>> entries)
{
    // The elements of an initializer list are const, so each entry is copied into the array and
    // cannot be moved.
    ScriptContext::Array array;
    for (const auto& entry : entries)
        array.insert(entry);
    return {ArgumentType::Array, std::move(array)};
}

// Readable form of a value, for comparisons and failure messages.
inline std::string Show(const Argument& value)
{
    std::string text;
    switch (value.type)
    {
    case ArgumentType::Integer: return "i" + std::to_string(std::get<int64_t>(value.value));
    case ArgumentType::Boolean: return "b" + std::to_string(std::get<int64_t>(value.value));
    case ArgumentType::Number:
    {
        // The stream's default precision keeps six significant digits, so doubles that differ only
        // beyond that look equal: 0.1 + 0.2 shows as n0.3. The prefix tells the number 2.0 (n2)
        // from the integer 2 (i2).
        std::ostringstream number;
        number << "n" << std::get<double>(value.value);
        return number.str();
    }
    case ArgumentType::String: return "'" + std::get<std::string>(value.value) + "'";
    case ArgumentType::Table:
    {
        const auto& table = std::get<ScriptContext::Table>(value.value);
        text = "{";
        // Runs to the end of the longer list, so a key without a value stays visible: the lone key
        // Int(1) gives {i1=?,}.
        for (size_t i = 0; i < table.keys.size() || i < table.values.size(); ++i)
        {
            text += i < table.keys.size() ? Show(table.keys[i]) : "?";
            text += "=";
            text += i < table.values.size() ? Show(table.values[i]) : "?";
            text += ",";
        }
        return text + "}";
    }
    case ArgumentType::Array:
        text = "[";
        for (const auto& [index, element] : std::get<ScriptContext::Array>(value.value))
            text += std::to_string(index) + ":" + Show(element) + ",";
        return text + "]";
    // Values of the remaining types show only their type number, so two of the same type compare
    // equal here.
    default: return "t" + std::to_string(static_cast<int>(value.type));
    }
}
}
