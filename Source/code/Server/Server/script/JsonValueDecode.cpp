// JsonValue, the reading half: JSON text to script values. The parser hands
// each value to a builder as it reads it, so no document is held besides the
// value being built, and the builder stops the parse at the first value that
// lies too deep or is one too many: neither the parser's stack nor the value
// grows with how deep or how long the text goes on.
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "script/JsonValue.h"

using ScriptContext::Argument;
using ScriptContext::ArgumentType;
using JsonValue::DecodeStatus;

namespace
{
class ValueBuilder
{
public:
    explicit ValueBuilder(bool useArrays) : arrays(useArrays) {}

    // The parser's handler calls.
    bool Null() { return Add({ArgumentType::Nil, int64_t{0}}); }
    bool Bool(bool flag) { return Add({ArgumentType::Boolean, int64_t{flag ? 1 : 0}}); }
    bool Int(int number) { return Add({ArgumentType::Integer, int64_t{number}}); }
    bool Uint(unsigned number) { return Add({ArgumentType::Integer, int64_t{number}}); }
    bool Int64(int64_t number) { return Add({ArgumentType::Integer, number}); }
    bool Uint64(uint64_t number);
    bool Double(double number) { return Add({ArgumentType::Number, number}); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* text, rapidjson::SizeType length, bool);
    bool StartObject() { return Open({ArgumentType::Table, ScriptContext::Table{}}, true); }
    bool Key(const char* text, rapidjson::SizeType length, bool);
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray();
    bool EndArray(rapidjson::SizeType) { return Close(); }

    // Decoded while the builder has not stopped the parse.
    DecodeStatus Status() const { return status; }
    Argument& Root() { return root; }

private:
    struct Frame
    {
        Argument container;
        bool isObject;
    };

    // Admits one more value at the depth the open containers give it.
    bool Admit();
    bool Add(Argument value);
    bool Open(Argument container, bool isObject);
    bool Close();
    void Place(Argument value);

    bool arrays;
    DecodeStatus status = DecodeStatus::Decoded;
    size_t count = 0;
    std::vector<Frame> open;
    Argument root;
};

bool ValueBuilder::Uint64(uint64_t number)
{
    if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Add({ArgumentType::Integer, static_cast<int64_t>(number)});
    return Add({ArgumentType::Number, static_cast<double>(number)});
}

bool ValueBuilder::String(const char* text, rapidjson::SizeType length, bool)
{
    return Add({ArgumentType::String, std::string(text, length)});
}

// A member's name comes before its value, so the name is stored at once and
// the value joins it in Place.
bool ValueBuilder::Key(const char* text, rapidjson::SizeType length, bool)
{
    std::get<ScriptContext::Table>(open.back().container.value)
        .keys.push_back({ArgumentType::String, std::string(text, length)});
    return true;
}

bool ValueBuilder::StartArray()
{
    if (arrays)
        return Open({ArgumentType::Array, ScriptContext::Array{}}, false);
    return Open({ArgumentType::Table, ScriptContext::Table{}}, false);
}

bool ValueBuilder::Admit()
{
    if (open.size() > static_cast<size_t>(ScriptContext::MaxArgumentDepth))
        status = DecodeStatus::TooDeep;
    else if (++count > JsonValue::MaxDecodedValues)
        status = DecodeStatus::TooManyValues;
    return status == DecodeStatus::Decoded;
}

bool ValueBuilder::Add(Argument value)
{
    if (!Admit())
        return false;
    Place(std::move(value));
    return true;
}

bool ValueBuilder::Open(Argument container, bool isObject)
{
    if (!Admit())
        return false;
    open.push_back({std::move(container), isObject});
    return true;
}

bool ValueBuilder::Close()
{
    Argument done = std::move(open.back().container);
    open.pop_back();
    Place(std::move(done));
    return true;
}

void ValueBuilder::Place(Argument value)
{
    if (open.empty())
    {
        root = std::move(value);
        return;
    }
    Frame& parent = open.back();
    if (parent.container.type == ArgumentType::Array)
    {
        auto& array = std::get<ScriptContext::Array>(parent.container.value);
        array.emplace_hint(array.end(), static_cast<int64_t>(array.size()), std::move(value));
        return;
    }
    auto& table = std::get<ScriptContext::Table>(parent.container.value);
    if (!parent.isObject)
        table.keys.push_back({ArgumentType::Integer, static_cast<int64_t>(table.values.size()) + 1});
    table.values.push_back(std::move(value));
}

// The byte-order mark is skipped byte by byte: each of its bytes goes when it
// is next, so a text that holds only part of the mark loses that part too.
size_t ByteOrderMarkLength(const std::string& text)
{
    size_t skipped = 0;
    for (unsigned char byte : {0xEF, 0xBB, 0xBF})
        if (skipped < text.size() && static_cast<unsigned char>(text[skipped]) == byte)
            ++skipped;
    return skipped;
}
}

namespace JsonValue
{
DecodeResult Decode(const std::string& text, bool arrays, Argument& out)
{
    size_t skipped = ByteOrderMarkLength(text);
    rapidjson::StringStream stream(text.c_str() + skipped);
    rapidjson::Reader reader;
    ValueBuilder builder(arrays);
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
    rapidjson::ParseResult parsed = reader.Parse<flags>(stream, builder);
    DecodeResult result;
    if (builder.Status() != DecodeStatus::Decoded)
        result.status = builder.Status();
    else if (parsed.IsError())
    {
        result.status = DecodeStatus::ParseError;
        result.errorOffset = skipped + parsed.Offset();
        result.errorMessage = rapidjson::GetParseError_En(parsed.Code());
    }
    else
        out = std::move(builder.Root());
    return result;
}
}
