// Helpers shared by the script tests: a log capture and builders of values.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "script/ScriptContext.h"

namespace ScriptTest
{
using ScriptContext::Argument;
using ScriptContext::ArgumentType;

// Routes the default logger into a string for the lifetime of the object.
class LogCapture
{
public:
    LogCapture() : previous(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous); }

    std::string Text() const { return log.str(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    size_t Count(const std::string& text) const
    {
        std::string all = Text();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }
    void Clear() { log.str({}); }

private:
    std::ostringstream log;
    std::shared_ptr<spdlog::logger> previous;
};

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
inline Argument Bool(bool value)
{
    return {ArgumentType::Boolean, int64_t{value ? 1 : 0}};
}
inline Argument Str(std::string text)
{
    return {ArgumentType::String, std::move(text)};
}
inline Argument TableOf(std::vector<Argument> keys, std::vector<Argument> values)
{
    return {ArgumentType::Table, ScriptContext::Table{std::move(keys), std::move(values)}};
}
inline Argument ArrayOf(std::initializer_list<std::pair<const int64_t, Argument>> entries)
{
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
        std::ostringstream number;
        number << "n" << std::get<double>(value.value);
        return number.str();
    }
    case ArgumentType::String: return "'" + std::get<std::string>(value.value) + "'";
    case ArgumentType::Table:
    {
        const auto& table = std::get<ScriptContext::Table>(value.value);
        text = "{";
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
    default: return "t" + std::to_string(static_cast<int>(value.type));
    }
}
}
