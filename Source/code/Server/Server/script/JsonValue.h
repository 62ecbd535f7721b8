// JsonValue: the conversion between script values and JSON text, the same for
// every engine; only JSON arrays depend on the engine, which may have no array
// type of its own. Both directions stop at the nesting depth of script values.
#pragma once

#include <cstddef>
#include <string>

#include "script/ScriptContext.h"

namespace JsonValue
{
// Decoding builds at most this many values from one text, so that a short
// text of tiny values cannot make a value many times its size.
constexpr size_t MaxDecodedValues = ScriptContext::MaxArgumentValues;

enum class EncodeStatus
{
    Encoded,
    TooDeep,
    // The running script call's deadline passed while the text was written:
    // the writing stopped there.
    OutOfTime,
};

// Compact JSON text of `value`; TooDeep when part of it lies deeper than
// ScriptContext::MaxArgumentDepth, and `out` is then left as it was, as it is
// when the writing ran out of time. Numbers that JSON cannot hold (NaN,
// infinities) are written as null, and text that is not valid UTF-8 has each
// bad sequence replaced by U+FFFD.
EncodeStatus Encode(const ScriptContext::Argument& value, std::string& out);

enum class DecodeStatus
{
    Decoded,
    ParseError,
    TooDeep,
    TooManyValues,
};

struct DecodeResult
{
    DecodeStatus status = DecodeStatus::Decoded;
    // Of a parse error: counted from the first byte of the text as given.
    size_t errorOffset = 0;
    std::string errorMessage;
};

// Parses one JSON text (a leading byte-order mark is skipped, a zero byte ends
// the text) into `out`. JSON arrays become Array values when `arrays` is set,
// else Tables with the keys 1 to n. `out` is set only when the text decoded.
DecodeResult Decode(const std::string& text, bool arrays, ScriptContext::Argument& out);
}
