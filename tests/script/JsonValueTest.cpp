// The conversion between script values and JSON text.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "script/BudgetClock.h"
#include "script/BudgetWatch.h"
#include "script/JsonValue.h"
#include "script/ScriptTestSupport.h"

using namespace ScriptTest;
using namespace std::string_literals;
using JsonValue::DecodeStatus;

namespace
{
// Levels count from 0 at the outermost value, so a leaf inside `deepest` arrays is still at the
// deepest level, and so is the innermost of `deepest + 1` arrays.
constexpr int deepest = ScriptContext::MaxArgumentDepth;

std::string Encoded(const Argument& value)
{
    // A status other than Encoded isn't looked at here; it shows up as this preset text, which no
    // JSON output equals.
    std::string text = "<refused>";
    JsonValue::Encode(value, text);
    return text;
}

// `levels` arrays, each holding the next; the innermost holds `leaf`, or
// nothing when it is nil.
Argument NestedArrays(int levels, const Argument& leaf)
{
    // Built from the inside out: each pass wraps what exists so far in one more array, so the leaf
    // ends up `levels` deep. With `levels` 0 the leaf comes back as it is.
    Argument value = leaf;
    for (int i = 0; i < levels; ++i)
    {
        ScriptContext::Array array;
        // Only the first pass can meet a nil leaf, and it then leaves the array empty instead of
        // storing a nil in it: three levels of nil give `[[[]]]`, not `[[[null]]]`. The move
        // empties `value`, which is assigned again right after.
        if (i > 0 || value.type != ArgumentType::Nil)
            array.emplace(0, std::move(value));
        value = {ArgumentType::Array, std::move(array)};
    }
    return value;
}

std::string Repeat(const std::string& part, size_t times)
{
    std::string text;
    // Reserved up front because one caller asks for ten million copies.
    text.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += part;
    return text;
}

std::string DecodedText(const std::string& text, bool arrays = true)
{
    // Preset so that a decode that reports success without writing a result shows up as
    // '<untouched>'.
    Argument value = Str("<untouched>");
    JsonValue::DecodeResult result = JsonValue::Decode(text, arrays, value);
    // The offset and message are read for a parse error only; the other failures are told apart by
    // the number of their status.
    if (result.status == DecodeStatus::ParseError)
        return "error at " + std::to_string(result.errorOffset) + ": " + result.errorMessage;
    if (result.status != DecodeStatus::Decoded)
        return "stopped " + std::to_string(static_cast<int>(result.status));
    return Show(value);
}
}

TEST(JsonValueTest, EncodesEveryTypeOfValue)
{
    // JSON has no spelling for these. As a value each becomes null, but as a table key it drops
    // the whole pair: the keys 1.5, 2.0, nan and -inf leave just "1.5" and "2.0".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // An array is written in the order of its indexes and gaps aren't filled: indexes 0, 5 and -3
    // give three elements, with the one at -3 first. A whole double keeps its `.0`, which is what
    // lets it be read back as a double and not an integer.
    const struct
    {
        // A table becomes a JSON array only when its keys are exactly the integers 1 to n, in
        // whatever order: keys 2, 1 give `["first","second"]`. A gap, a 0, a duplicate or a string
        // key makes it an object, with duplicates both written. Keys that are neither numbers nor
        // strings are left out with their values, and a key without a value, or a value without a
        // key, is ignored.
        Argument value;
        std::string json;
    } cases[] = {
        {Nil(), "null"},
        {{ArgumentType::Unsupported, int64_t{0}}, "null"},
        {{static_cast<ArgumentType>(9), int64_t{0}}, "null"},
        {Int(12), "12"},
        {Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Num(1.0), "1.0"},
        {Num(0.5), "0.5"},
        {Num(-0.0), "-0.0"},
        {Num(1e21), "1e21"},
        {Num(9007199254740992.0), "9007199254740992.0"},
        {Num(nan), "null"},
        {Num(inf), "null"},
        {Num(-inf), "null"},
        {Bool(true), "true"},
        {Bool(false), "false"},
        {{ArgumentType::Boolean, int64_t{-7}}, "true"},
        {Str(""), "\"\""},
        {Str("quote\" back\\ line\n tab\t \x01 \x7f"), "\"quote\\\" back\\\\ line\\n tab\\t \\u0001 \x7f\""},
        {Str("a\0b"s), "\"a\\u0000b\""},
        {Str("caf\xC3\xA9 \xF0\x9F\x98\x80 /"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80 /\""},
        {ArrayOf({}), "[]"},
        {ArrayOf({{0, Int(1)}, {5, Str("x")}, {-3, Nil()}}), "[null,1,\"x\"]"},
        {ArrayOf({{0, Num(nan)}, {1, Num(2.5)}}), "[null,2.5]"},
        {TableOf({}, {}), "{}"},
        {TableOf({Int(1), Int(2), Int(3)}, {Str("a"), Str("b"), Str("c")}), "[\"a\",\"b\",\"c\"]"},
        {TableOf({Int(2), Int(1)}, {Str("second"), Str("first")}), "[\"first\",\"second\"]"},
        {TableOf({Int(1), Int(3)}, {Int(10), Int(30)}), "{\"1\":10,\"3\":30}"},
        {TableOf({Int(0), Int(1)}, {Int(0), Int(1)}), "{\"0\":0,\"1\":1}"},
        {TableOf({Int(1), Int(1)}, {Int(10), Int(11)}), "{\"1\":10,\"1\":11}"},
        {TableOf({Int(-1)}, {Int(5)}), "{\"-1\":5}"},
        {TableOf({Int(1), Str("x")}, {Int(10), Int(20)}), "{\"1\":10,\"x\":20}"},
        {TableOf({Num(1.5), Num(2.0), Num(nan), Num(-inf)}, {Int(1), Int(2), Int(3), Int(4)}),
         "{\"1.5\":1,\"2.0\":2}"},
        {TableOf({Bool(true), Str("kept"), Nil(), TableOf({}, {}), ArrayOf({})},
                 {Int(1), Int(2), Int(3), Int(4), Int(5)}),
         "{\"kept\":2}"},
        {TableOf({Str("a"), Str("b"), Str("c")}, {Int(1), Int(2)}), "{\"a\":1,\"b\":2}"},
        {TableOf({Int(1), Int(2)}, {Int(1), Int(2), Int(3)}), "[1,2]"},
        {TableOf({Str("list"), Str("map")},
                 {ArrayOf({{0, Bool(false)}}), TableOf({Str("k")}, {TableOf({Int(1)}, {Nil()})})}),
         "{\"list\":[false],\"map\":{\"k\":[null]}}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encoded(c.value), c.json) << Show(c.value);
}

TEST(JsonValueTest, EncodesTextThatIsNotUtf8WithReplacementCharacters)
{
    const std::string bad = "\xEF\xBF\xBD";
    // A sequence that starts well and is cut short gives one replacement for all its bytes: E2 82
    // becomes one. Where the second byte already rules the sequence out, each byte is replaced by
    // itself: ED A0 80 becomes three. The byte after a cut is read afresh, so the `A` behind E2 82
    // survives.
    const struct
    {
        std::string text;
        std::string json;
    } cases[] = {
        {"\xFF", bad},
        {"a\x80z", "a" + bad + "z"},
        {"\xC0\xAF", bad + bad},                   // overlong slash
        {"\xE0\x80\xAF", bad + bad + bad},         // overlong, three bytes
        {"\xED\xA0\x80", bad + bad + bad},         // a surrogate's bytes
        {"\xF4\x90\x80\x80", bad + bad + bad + bad}, // beyond U+10FFFF
        {"\xE2\x82", bad},                         // cut at the end
        {"\xE2\x82" "A", bad + "A"},               // cut before an ASCII byte
        {"\xF0\x9F\x98", bad},
        {"\xC3\xA9\xC3", "\xC3\xA9" + bad},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"}, // largest valid ones stay
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Encoded(Str(c.text)), "\"" + c.json + "\"") << c.json;
        // Keys have to be repaired in the same way as values, so each text is also written as the
        // key of a one-pair table.
        EXPECT_EQ(Encoded(TableOf({Str(c.text)}, {Int(1)})), "{\"" + c.json + "\":1}") << c.json;
    }
}

// The limit applies to content, not to brackets: an empty array or table may sit at the deepest
// level, but a single element or pair in it is one level too far. That holds even for a pair whose
// key would be left out of the output.
TEST(JsonValueTest, EncodeRefusesContentBelowTheDeepestLevel)
{
    const struct
    {
        Argument value;
        bool written;
    } cases[] = {
        {NestedArrays(deepest + 1, Nil()), true},      // the innermost array is empty, at the deepest level
        {NestedArrays(deepest, Int(1)), true},         // the integer is at the deepest level
        {NestedArrays(deepest + 1, Int(1)), false},    // one level further
        {NestedArrays(deepest + 1, Num(NAN)), false},
        {NestedArrays(deepest, TableOf({Str("k")}, {Int(1)})), false},
        {NestedArrays(deepest, TableOf({Bool(true)}, {Int(1)})), false}, // a left-out pair still counts
        {NestedArrays(deepest, TableOf({Str("k")}, {})), true},         // keys without values are no pairs
        {NestedArrays(deepest, TableOf({}, {})), true},
        {NestedArrays(1000, Nil()), false},
    };
    for (const auto& c : cases)
    {
        std::string text;
        EXPECT_EQ(JsonValue::Encode(c.value, text) == JsonValue::EncodeStatus::Encoded, c.written) << Show(c.value);
    }
    // Checks the helper too: had it put a nil in the innermost array, the cases above would be one
    // level off.
    EXPECT_EQ(Encoded(NestedArrays(3, Nil())), "[[[]]]");
}

// The writing of a big value looks at the running call's deadline as it goes:
// within one string and from value to value. The flag of the watch is the
// hint it reads; while it is down the deadline is not looked at.
TEST(JsonValueTest, EncodeStopsOnceTheDeadlineOfTheRunningCallHasPassed)
{
    // Keys 1 to 65536 make the second case a list of many small values, so a check inside a string
    // alone would not stop it. The 8 MiB string is the reverse: one value, where a check between
    // values comes too late.
    std::vector<Argument> keys, values(1 << 16, Str("value"));
    for (size_t i = 1; i <= values.size(); ++i)
        keys.push_back(Int(static_cast<int64_t>(i)));
    const struct
    {
        const char* name;
        Argument value;
    } cases[] = {
        {"one long string", Str(std::string(8 << 20, 'a'))},
        {"many short strings", TableOf(keys, values)},
    };
    for (const auto& c : cases)
    {
        // Created anew in each pass, so every case is written under a running call of its own.
        BudgetClock clock;
        CallGuard call(nullptr);
        std::string text = "<untouched>";
        BudgetWatch::SetAlwaysDue(true);
        const JsonValue::EncodeStatus stopped = JsonValue::Encode(c.value, text);
        // Lowered before anything is compared, because the setting isn't tied to an object that
        // would reset it at the end of the scope.
        BudgetWatch::SetAlwaysDue(false);
        EXPECT_EQ(stopped, JsonValue::EncodeStatus::OutOfTime) << c.name;
        EXPECT_EQ(text, "<untouched>") << c.name;
        // The same value under the same guard now goes through, so it was the deadline that
        // stopped the first attempt and not the content or its size.
        EXPECT_EQ(JsonValue::Encode(c.value, text), JsonValue::EncodeStatus::Encoded) << c.name << ", flag down";
    }
}

// A number without fraction or exponent becomes an integer if it fits in 64 signed bits, and a
// double beyond that: 9223372036854775807 is `i`, one more is `n`. A fraction or exponent always
// means a double, so `1e2` is n100. Hence `-0` loses its sign as an integer while `-0.0` keeps it.
// Numbers too small for a double become zero without an error.
TEST(JsonValueTest, DecodesEveryKindOfJsonValue)
{
    const struct
    {
        // Bytes in a string that aren't UTF-8 pass through unchanged; replacing them is left to
        // encoding. A zero byte outside a string ends the text, so what follows `[1]` there is not
        // an error.
        std::string json;
        // With arrays on, a list becomes an Array indexed from 0; with arrays off, a Table keyed
        // from 1, at every depth. An empty list then can't be told from an empty object. Objects
        // are tables in both cases and keep their pairs in the order of the text, duplicates
        // included.
        std::string withArrays;
        std::string withoutArrays;
    } cases[] = {
        {"null", "t1", "t1"},
        {"true", "b1", "b1"},
        {"false", "b0", "b0"},
        {"12", "i12", "i12"},
        {"-0", "i0", "i0"},
        {"12.0", "n12", "n12"},
        {"-0.0", "n-0", "n-0"},
        {"1e2", "n100", "n100"},
        {"2147483648", "i2147483648", "i2147483648"},
        {"-2147483649", "i-2147483649", "i-2147483649"},
        {"9223372036854775807", "i9223372036854775807", "i9223372036854775807"},
        {"-9223372036854775808", "i-9223372036854775808", "i-9223372036854775808"},
        {"9223372036854775808", "n9.22337e+18", "n9.22337e+18"},
        {"18446744073709551615", "n1.84467e+19", "n1.84467e+19"},
        {"-9223372036854775809", "n-9.22337e+18", "n-9.22337e+18"},
        {"1e-400", "n0", "n0"},
        {"0e-30", "n0", "n0"},
        {"-0.0e-300", "n-0", "n-0"},
        {"0.000000000000000000000000000000", "n0", "n0"},
        {"4.9e-324", "n4.94066e-324", "n4.94066e-324"},
        {"\"caf\\u00e9 \\ud83d\\ude00\"", "'caf\xC3\xA9 \xF0\x9F\x98\x80'", "'caf\xC3\xA9 \xF0\x9F\x98\x80'"},
        {"\"a\\u0000b\"", "'a\0b'"s, "'a\0b'"s},
        {"\"raw \xFF bytes\"", "'raw \xFF bytes'", "'raw \xFF bytes'"},
        {"[]", "[]", "{}"},
        {"[1,\"two\",null]", "[0:i1,1:'two',2:t1,]", "{i1=i1,i2='two',i3=t1,}"},
        {"{}", "{}", "{}"},
        {"{\"b\":1,\"a\":[true],\"b\":2}", "{'b'=i1,'a'=[0:b1,],'b'=i2,}", "{'b'=i1,'a'={i1=b1,},'b'=i2,}"},
        {"{\"\":{\"\\u0000\":[[]]}}", "{''={'\0'=[0:[],],},}"s, "{''={'\0'={i1={},},},}"s},
        {" \t\r\n[1] \r\n\t ", "[0:i1,]", "{i1=i1,}"},
        {"[1]\0 trailing bytes after a zero byte"s, "[0:i1,]", "{i1=i1,}"},
        {"\xEF\xBB\xBF{\"a\":1}", "{'a'=i1,}", "{'a'=i1,}"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(DecodedText(c.json, true), c.withArrays) << c.json;
        EXPECT_EQ(DecodedText(c.json, false), c.withoutArrays) << c.json;
    }
}

TEST(JsonValueTest, DecodeReportsTheOffsetOfAnErrorInTheTextAsGiven)
{
    // One leading mark is skipped but still counted, so the error at 3 in `[1,]` moves to 6 behind
    // it. A second mark is no longer skipped and is itself the invalid value at 3.
    const std::string mark = "\xEF\xBB\xBF";
    // A number out of range and a bad escape are reported where they begin, such as 4 for the
    // number in `[1, 1.79...e308]`. Missing parts are reported where the parser expected them: the
    // unclosed `"abc` gives 4, the end of the text.
    const struct
    {
        std::string json;
        std::string error;
    } cases[] = {
        {"", "error at 0: The document is empty."},
        {"   ", "error at 3: The document is empty."},
        {mark, "error at 3: The document is empty."},
        {"\xEF\xBB", "error at 2: The document is empty."},
        {"\0[1]"s, "error at 0: The document is empty."},
        {"12 13", "error at 3: The document root must not be followed by other values."},
        {"[1,]", "error at 3: Invalid value."},
        {mark + "[1,]", "error at 6: Invalid value."},
        {mark + mark + "1", "error at 3: Invalid value."},
        {"nul", "error at 3: Invalid value."},
        {"// note\n1", "error at 0: Invalid value."},
        {"[1,2", "error at 4: Missing a comma or ']' after an array element."},
        {"{1:2}", "error at 1: Missing a name for object member."},
        {"{\"a\" 1}", "error at 5: Missing a colon after a name of object member."},
        {"{\"a\":1 2", "error at 7: Missing a comma or '}' after an object member."},
        {"[1 2", "error at 3: Missing a comma or ']' after an array element."},
        {"\"\\u12G4\"", "error at 1: Incorrect hex digit after \\u escape in string."},
        {"\"\\ud800\"", "error at 1: The surrogate pair in string is invalid."},
        {"\"\\ud800\\u0041\"", "error at 1: The surrogate pair in string is invalid."},
        {"\"\\q\"", "error at 1: Invalid escape character in string."},
        {"\"abc", "error at 4: Missing a closing quotation mark in string."},
        {"1e400", "error at 0: Number too big to be stored in double."},
        {"-1e400", "error at 0: Number too big to be stored in double."},
        {"[1, 1.7976931348623159e308]", "error at 4: Number too big to be stored in double."},
        {"1" + Repeat("0", 400), "error at 0: Number too big to be stored in double."},
        {"1.", "error at 2: Miss fraction part in number."},
        {"1e", "error at 2: Miss exponent in number."},
        {"NaN", "error at 0: Invalid value."},
        {"[Infinity]", "error at 1: Invalid value."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodedText(c.json), c.error) << c.json;
}

// Both bounds stop the parse where they are reached, so neither the value nor
// the parser's own stack grows with the rest of the text.
TEST(JsonValueTest, DecodeStopsAtTheDepthAndCountBounds)
{
    const size_t most = JsonValue::MaxDecodedValues;
    // The enclosing array counts as a value too: `most - 2` zeros with commas, the last zero and
    // the array make exactly `most`. Whichever problem comes first in the text decides the status,
    // so 40 brackets before an `x` are too deep, while an `x` after the first bracket is a parse
    // error.
    const struct
    {
        std::string name;
        std::string json;
        DecodeStatus status;
    } cases[] = {
        {"innermost at the deepest level", Repeat("[", deepest + 1) + Repeat("]", deepest + 1), DecodeStatus::Decoded},
        {"one level further", Repeat("[", deepest + 2) + Repeat("]", deepest + 2), DecodeStatus::TooDeep},
        {"40 levels", Repeat("[", 40) + Repeat("]", 40), DecodeStatus::TooDeep},
        {"objects", Repeat("{\"a\":", deepest + 1) + "1" + Repeat("}", deepest + 1), DecodeStatus::TooDeep},
        {"ten megabytes of brackets", Repeat("[", 10 << 20), DecodeStatus::TooDeep},
        {"deep before a syntax error", Repeat("[", 40) + "x", DecodeStatus::TooDeep},
        {"syntax error before the depth", "[x" + Repeat("[", 40), DecodeStatus::ParseError},
        {"as many values as allowed", "[" + Repeat("0,", most - 2) + "0]", DecodeStatus::Decoded},
        {"one value more", "[" + Repeat("0,", most - 1) + "0]", DecodeStatus::TooManyValues},
        {"one value more, nested", "[" + Repeat("[],", most - 1) + "[]]", DecodeStatus::TooManyValues},
    };
    for (const auto& c : cases)
    {
        Argument value = Str("<untouched>");
        EXPECT_EQ(JsonValue::Decode(c.json, false, value).status, c.status) << c.name;
        if (c.status != DecodeStatus::Decoded)
        {
            // The count bound is reached only after many values were read, yet the caller's value
            // must not hold a partial result.
            EXPECT_EQ(Show(value), "'<untouched>'") << c.name;
        }
    }
}

// The writer's form is not always the shortest (0.1 + 0.2 is written
// 0.30000000000000007), but it always reads back to the same double.
TEST(JsonValueTest, NumbersReadBackToTheSameDouble)
{
    // Includes whole numbers beyond the 64-bit integers, such as 2^64, the smallest and largest
    // magnitudes, and a negative zero.
    const double numbers[] = {
        0.1, 0.1 + 0.2, 1.0 / 3.0, 5e-324, std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::min(), -0.0, 1e21, 123456789012345680000.0,
        9007199254740993.0, 18446744073709551616.0, 3.141592653589793, -1e-300,
    };
    for (double number : numbers)
    {
        std::string text = Encoded(Num(number));
        Argument value;
        ASSERT_EQ(JsonValue::Decode(text, true, value).status, DecodeStatus::Decoded) << text;
        // Whole numbers have to come back as doubles and not integers. This has to stop the test,
        // since `std::get<double>` throws if another type is held.
        ASSERT_EQ(value.type, ArgumentType::Number) << text;
        double back = std::get<double>(value.value);
        EXPECT_EQ(back, number) << text;
        // Needed because -0.0 == 0.0 holds, so the comparison above would miss a lost sign.
        EXPECT_EQ(std::signbit(back), std::signbit(number)) << text;
    }
}

TEST(JsonValueTest, DecodedTextEncodesBackTheSame)
{
    // These are already in the form the writer produces, without spaces and with its own spelling
    // of numbers, so the text can be compared exactly. An empty list can't be among them: with
    // arrays off it is decoded to an empty table, which is written `{}`.
    const std::string texts[] = {
        "[0.5,1e21,-0.0,0.0,3.141592653589793,5e-324]",
        "{\"a\":[1,{\"b\":null}],\"a\":\"\\u0000\\\"\\\\\\n\",\"\":{}}",
        "[9223372036854775807,-9223372036854775808,9223372036854776000.0]",
        Repeat("[", deepest) + "1" + Repeat("]", deepest),
    };
    // With arrays off this relies on tables keyed 1 to n being written as lists again.
    for (bool arrays : {true, false})
        for (const std::string& text : texts)
        {
            Argument value;
            ASSERT_EQ(JsonValue::Decode(text, arrays, value).status, DecodeStatus::Decoded) << text;
            EXPECT_EQ(Encoded(value), text) << arrays;
        }
}
