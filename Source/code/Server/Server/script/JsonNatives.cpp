// The JSON natives: script values to JSON text and back, through the same
// conversion in every engine.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "script/JsonValue.h"
#include "script/NativeAdapter.h"

namespace
{
int32_t JsonEncode(ScriptVM& vm)
{
    ScriptContext::Argument value;
    value.Read(&vm, 1, 0);
    std::string text;
    switch (JsonValue::Encode(value, text))
    {
    case JsonValue::EncodeStatus::Encoded: vm.PushString(text); return 1;
    case JsonValue::EncodeStatus::TooDeep:
        vm.ThrowError(fmt::format("Value is nested deeper than {} levels.", ScriptContext::MaxArgumentDepth));
        return -1;
    // The engine raises the budget error as the native returns.
    case JsonValue::EncodeStatus::OutOfTime: return 0;
    }
    return 0;
}

// Text that is no JSON is not a script error: the script gets nil, and the
// reason goes to the log.
void LogDecodeFailure(const JsonValue::DecodeResult& result)
{
    switch (result.status)
    {
    case JsonValue::DecodeStatus::ParseError:
        spdlog::warn("[Script] JSON.Decode failed at offset {}: {}", result.errorOffset, result.errorMessage);
        return;
    case JsonValue::DecodeStatus::TooDeep:
        spdlog::warn("[Script] JSON.Decode failed: nested deeper than {} levels.", ScriptContext::MaxArgumentDepth);
        return;
    case JsonValue::DecodeStatus::TooManyValues:
        spdlog::warn("[Script] JSON.Decode failed: more than {} values.", JsonValue::MaxDecodedValues);
        return;
    case JsonValue::DecodeStatus::Decoded: return;
    }
}

int32_t JsonDecode(ScriptVM& vm)
{
    std::string text;
    if (!vm.GetString(1, text))
        return -1;
    ScriptContext::Argument value;
    JsonValue::DecodeResult result = JsonValue::Decode(text, vm.SupportsArrays(), value);
    LogDecodeFailure(result);
    value.Push(&vm);
    return 1;
}

NativeFunction jsonEncode("JSON", "Encode", Native<JsonEncode>);
NativeFunction jsonDecode("JSON", "Decode", Native<JsonDecode>);
}
