// JsonValue, the reading half: JSON text to script values. The parser hands
// each value to a builder as it reads it, so no document is held besides the
// value being built, and the builder stops the parse at the first value that
// lies too deep or is one too many: neither the parser's stack nor the value
// grows with how deep or how long the text goes on.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string_view>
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

    // The parser's handler calls. Numbers arrive as their text (RawNumber):
    // the parser never calls the typed number handlers.
    bool Null() { return Add({ArgumentType::Nil, int64_t{0}}); }
    bool Bool(bool flag) { return Add({ArgumentType::Boolean, int64_t{flag ? 1 : 0}}); }
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool);
    bool String(const char* text, rapidjson::SizeType length, bool);
    bool StartObject() { return Open({ArgumentType::Table, ScriptContext::Table{}}, true); }
    bool Key(const char* text, rapidjson::SizeType length, bool);
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray();
    bool EndArray(rapidjson::SizeType) { return Close(); }

    // Decoded while the builder has not stopped the parse; a parse error when
    // it stopped at a number too big for a double.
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

// Parsing a number whose digits are all zero with a negative exponent (0e-30)
// through the parser's own full-precision conversion gives a wrong, non-zero
// double, so the builder takes the number's text and converts it itself: in
// the C locale, whatever locale the process has, rounded correctly.
double TextToDouble(const std::string& text)
{
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    return c ? strtod_l(text.c_str(), nullptr, c) : std::strtod(text.c_str(), nullptr);
}

bool ValueBuilder::RawNumber(const char* text, rapidjson::SizeType length, bool)
{
    std::string_view digits(text, length);
    if (digits.find_first_of(".eE") == std::string_view::npos)
    {
        int64_t integer = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
        if (error == std::errc() && end == digits.data() + digits.size())
            return Add({ArgumentType::Integer, integer});
    }
    double number = TextToDouble(std::string(digits));
    if (!std::isfinite(number))
    {
        status = DecodeStatus::ParseError;
        return false;
    }
    return Add({ArgumentType::Number, number});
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
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult parsed = reader.Parse<flags>(stream, builder);
    DecodeResult result;
    if (builder.Status() == DecodeStatus::ParseError)
        parsed.Set(rapidjson::kParseErrorNumberTooBig, parsed.Offset());
    if (builder.Status() != DecodeStatus::Decoded && builder.Status() != DecodeStatus::ParseError)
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
