// JsonValue, the writing half: script values to compact JSON text. Decoding is
// in JsonValueDecode.cpp.
#include "script/JsonValue.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "script/CallGuard.h"

using ScriptContext::Argument;
using ScriptContext::ArgumentType;

namespace
{
// Well-formed UTF-8 by its lead byte: how many continuation bytes follow, and
// the range the first of them must lie in (the others lie in 80..BF). The
// narrowed ranges rule out overlong forms, surrogates and code points beyond
// U+10FFFF.
struct Utf8Lead
{
    unsigned char first, last;
    size_t continuations;
    unsigned char low, high;
};

constexpr Utf8Lead utf8Leads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF},
    {0xE0, 0xE0, 2, 0xA0, 0xBF},
    {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F},
    {0xEE, 0xEF, 2, 0x80, 0xBF},
    {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF},
    {0xF4, 0xF4, 3, 0x80, 0x8F},
};

struct Utf8Step
{
    size_t length;
    bool valid;
};

// The sequence at the start of a non-empty text. An ill-formed one has the
// length of its longest prefix that could still have begun a character, so
// that one replacement character stands for it and the next byte is looked at
// again.
Utf8Step NextSequence(std::string_view text)
{
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return {1, true};
    const Utf8Lead* kind = std::find_if(std::begin(utf8Leads), std::end(utf8Leads),
                                        [lead](const Utf8Lead& k) { return lead >= k.first && lead <= k.last; });
    if (kind == std::end(utf8Leads))
        return {1, false};
    unsigned char low = kind->low, high = kind->high;
    for (size_t i = 1; i <= kind->continuations; ++i)
    {
        if (i >= text.size())
            return {i, false};
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < low || byte > high)
            return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {kind->continuations + 1, true};
}

// How many bytes a long text is read in between two looks at the deadline.
constexpr size_t BytesBetweenLooks = 4096;

enum class Utf8Check
{
    Valid,
    Invalid,
    OutOfTime,
};

// A long text takes long to check, within one call of the native: the check
// looks at the running call's deadline as it goes.
Utf8Check CheckUtf8(std::string_view text)
{
    size_t untilLook = BytesBetweenLooks;
    while (!text.empty())
    {
        size_t length = 1;
        if (static_cast<unsigned char>(text[0]) >= 0x80)
        {
            Utf8Step step = NextSequence(text);
            if (!step.valid)
                return Utf8Check::Invalid;
            length = step.length;
        }
        text.remove_prefix(length);
        if (length >= untilLook)
        {
            untilLook = BytesBetweenLooks;
            if (CallGuard::IsDue())
                return Utf8Check::OutOfTime;
        }
        else
            untilLook -= length;
    }
    return Utf8Check::Valid;
}

std::string RepairUtf8(std::string_view text)
{
    std::string repaired;
    repaired.reserve(text.size());
    while (!text.empty())
    {
        Utf8Step step = NextSequence(text);
        if (step.valid)
            repaired.append(text.substr(0, step.length));
        else
            repaired.append("\xEF\xBF\xBD");
        text.remove_prefix(step.length);
    }
    return repaired;
}

// RapidJSON's form of a finite double, the one numbers are written in.
std::string DoubleText(double number)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.Double(number);
    return {buffer.GetString(), buffer.GetSize()};
}

// The pair positions of a table in ascending key order when its keys are
// exactly the integers 1 to n, so that it is written as a JSON array; empty
// when it is an object.
std::vector<size_t> SequenceOrder(const ScriptContext::Table& table)
{
    size_t pairs = table.PairCount();
    std::vector<std::pair<int64_t, size_t>> keys;
    keys.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i)
    {
        if (table.keys[i].type != ArgumentType::Integer)
            return {};
        keys.emplace_back(std::get<int64_t>(table.keys[i].value), i);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<size_t> order;
    order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        if (keys[i].first != static_cast<int64_t>(i) + 1)
            return {};
        order.push_back(keys[i].second);
    }
    return order;
}

// The writer's output, appended straight to the text the caller gets: big
// values are not held twice. A big value takes long to write, within one
// call of the native: every so many bytes the output looks at the running
// call's deadline, and once it has passed it takes nothing more (the writer
// cannot be stopped inside a string), so the rest costs a test a byte.
struct TextOutput
{
    using Ch = char;

    std::string& text;
    size_t untilLook = BytesBetweenLooks;
    bool stopped = false;

    void Put(char c)
    {
        if (stopped)
            return;
        text.push_back(c);
        if (--untilLook == 0)
        {
            untilLook = BytesBetweenLooks;
            stopped = CallGuard::IsDue();
        }
    }
    void Flush() {}
};

class Encoder
{
public:
    explicit Encoder(std::string& out) : output{out}, writer(output) {}
    bool Write(const Argument& value, int depth);
    bool IsStopped() const { return output.stopped; }

private:
    bool WriteTable(const ScriptContext::Table& table, int depth);
    bool WriteArray(const ScriptContext::Array& array, int depth);
    // False, writing nothing, for a key that has no text as a member name.
    bool WriteName(const Argument& key);
    void WriteText(std::string_view text, bool isName);

    // The writer has no way back from a value it refused (it has already
    // written the separator), so every value is checked before it is offered.
    TextOutput output;
    rapidjson::Writer<TextOutput> writer;
};

// A stopped output ends the walk at the next value, as a value too deep does.
bool Encoder::Write(const Argument& value, int depth)
{
    if (output.stopped)
        return false;
    switch (value.type)
    {
    case ArgumentType::Integer: writer.Int64(std::get<int64_t>(value.value)); return true;
    case ArgumentType::Number:
    {
        double number = std::get<double>(value.value);
        if (std::isfinite(number))
            writer.Double(number);
        else
            writer.Null();
        return true;
    }
    case ArgumentType::Boolean: writer.Bool(std::get<int64_t>(value.value) != 0); return true;
    case ArgumentType::String: WriteText(std::get<std::string>(value.value), false); return true;
    case ArgumentType::Table: return WriteTable(std::get<ScriptContext::Table>(value.value), depth);
    case ArgumentType::Array: return WriteArray(std::get<ScriptContext::Array>(value.value), depth);
    default: writer.Null(); return true;
    }
}

// The contents of a container lie one level deeper than the container, so only
// an empty one may sit at the deepest level. A pair whose key is left out
// counts too: a value cut for its depth (nil) would otherwise hide the cut.
bool Encoder::WriteTable(const ScriptContext::Table& table, int depth)
{
    size_t pairs = table.PairCount();
    if (pairs > 0 && depth >= ScriptContext::MaxArgumentDepth)
        return false;
    std::vector<size_t> sequence = SequenceOrder(table);
    if (!sequence.empty())
    {
        writer.StartArray();
        for (size_t position : sequence)
            if (!Write(table.values[position], depth + 1))
                return false;
        writer.EndArray();
        return true;
    }
    writer.StartObject();
    for (size_t i = 0; i < pairs; ++i)
        if (WriteName(table.keys[i]) && !Write(table.values[i], depth + 1))
            return false;
    writer.EndObject();
    return true;
}

bool Encoder::WriteArray(const ScriptContext::Array& array, int depth)
{
    if (!array.empty() && depth >= ScriptContext::MaxArgumentDepth)
        return false;
    writer.StartArray();
    for (const auto& [index, element] : array)
        if (!Write(element, depth + 1))
            return false;
    writer.EndArray();
    return true;
}

bool Encoder::WriteName(const Argument& key)
{
    switch (key.type)
    {
    case ArgumentType::Integer: WriteText(std::to_string(std::get<int64_t>(key.value)), true); return true;
    case ArgumentType::Number:
    {
        double number = std::get<double>(key.value);
        if (!std::isfinite(number))
            return false;
        WriteText(DoubleText(number), true);
        return true;
    }
    case ArgumentType::String: WriteText(std::get<std::string>(key.value), true); return true;
    default: return false;
    }
}

// JSON text goes to peers that refuse invalid UTF-8, while script strings may
// hold any byte.
void Encoder::WriteText(std::string_view text, bool isName)
{
    if (output.stopped)
        return;
    std::string repaired;
    const Utf8Check check = CheckUtf8(text);
    if (check == Utf8Check::OutOfTime)
    {
        output.stopped = true;
        return;
    }
    if (check == Utf8Check::Invalid)
    {
        repaired = RepairUtf8(text);
        text = repaired;
    }
    auto length = static_cast<rapidjson::SizeType>(text.size());
    if (isName)
        writer.Key(text.data(), length);
    else
        writer.String(text.data(), length);
}
}

namespace JsonValue
{
EncodeStatus Encode(const Argument& value, std::string& out)
{
    std::string text;
    Encoder encoder(text);
    const bool written = encoder.Write(value, 0);
    if (encoder.IsStopped())
        return EncodeStatus::OutOfTime;
    if (!written)
        return EncodeStatus::TooDeep;
    out = std::move(text);
    return EncodeStatus::Encoded;
}
}
