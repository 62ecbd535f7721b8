// The MessagePack form of script values, byte for byte as clients read it, and
// the reader's defence against malformed and hostile payloads.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HexBytes.h"
#include "script/ScriptTestSupport.h"

using namespace ScriptTest;
using ScriptContext::ArgumentList;

namespace
{
// Gives two lower case digits for each byte, with single spaces between, so that bytes read like
// the expected texts. The loop takes unsigned bytes because a negative char would index before the
// digits: ff must give 15 and 15.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes)
    {
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Packs one value without a list around it. The size is passed on because packed bytes may contain
// zeros.
std::string PackValue(const Argument& value)
{
    msgpack::sbuffer buffer;
    ScriptContext::Packer packer(buffer);
    value.Pack(packer);
    return std::string(buffer.data(), buffer.size());
}

std::string PackList(const ArgumentList& list)
{
    msgpack::sbuffer buffer;
    ScriptContext::Packer packer(buffer);
    list.Pack(packer);
    return std::string(buffer.data(), buffer.size());
}

// The payload of a remote event: an array of one element, the list.
std::string Payload(const ArgumentList& list)
{
    // 0x91 is the MessagePack header of an array of one element. Pack of the list does not write
    // it, while Unpack expects it.
    return "\x91" + PackList(list);
}

bool Unpack(const std::string& payload, ArgumentList& out)
{
    return out.Unpack(payload.data(), payload.size());
}

// Puts a space after each value, the last one too, so the expected texts end in one. The qualified
// call goes to the helper that shows a single value.
std::string Show(const ArgumentList& list)
{
    std::string text;
    for (const Argument& value : list)
        text += ScriptTest::Show(value) + " ";
    return text;
}

// "type" and "data" keys with their fixstr headers.
const std::string TypeKey = "a4 74 79 70 65";
// The byte a4 announces a text of four bytes, and the others spell "data".
const std::string DataKey = "a4 64 61 74 61";

// 82 opens a map of two pairs, with the type first as the writer puts it. ValueHex("02", "05") is
// the integer 5: "82 a4 74 79 70 65 02 a4 64 61 74 61 05".
std::string ValueHex(const std::string& type, const std::string& data)
{
    return "82 " + TypeKey + " " + type + " " + DataKey + " " + data;
}
}

TEST(ScriptContextWireTest, ListExampleByteForByte)
{
    ArgumentList list{Int(300), Str("hi")};
    // 92 opens a list of two values. 300 is 0x012c and needs the 16 bit form cd, while a2 is the
    // header of a text of two bytes.
    EXPECT_EQ(Hex(PackList(list)), "92 " + ValueHex("02", "cd 01 2c") + " " + ValueHex("07", "a2 68 69"));

    ArgumentList back;
    ASSERT_TRUE(Unpack(Payload(list), back));
    EXPECT_EQ(Show(back), "i300 'hi' ");
}

TEST(ScriptContextWireTest, ValueEncodings)
{
    // Integers take the shortest form that holds them: 127 fits in one byte, 128 needs cc and a
    // byte more, and -33 needs d0 because the one byte form ends at -32. In the same way a text of
    // 40 bytes needs the header d9, as the short one ends at 31.
    const struct
    {
        Argument value;
        std::string type;
        std::string data;
    } cases[] = {
        {Int(-1), "02", "ff"},
        {Int(127), "02", "7f"},
        {Int(128), "02", "cc 80"},
        {Int(-33), "02", "d0 df"},
        {Int(65536), "02", "ce 00 01 00 00"},
        {Int(INT64_MIN), "02", "d3 80 00 00 00 00 00 00 00"},
        {Bool(true), "04", "01"},
        {Bool(false), "04", "00"},
        {Num(1.5), "03", "cb 3f f8 00 00 00 00 00 00"},
        // A number is a float 64 whatever its value, integral ones and those
        // beyond every integer type included.
        {Num(3.0), "03", "cb 40 08 00 00 00 00 00 00"},
        {Num(-0.0), "03", "cb 80 00 00 00 00 00 00 00"},
        {Num(18446744073709551616.0), "03", "cb 43 f0 00 00 00 00 00 00"},
        {Num(-9223372036854775808.0), "03", "cb c3 e0 00 00 00 00 00 00"},
        {Num(-1e300), "03", "cb fe 37 e4 3c 88 00 75 9c"},
        {Num(std::numeric_limits<double>::infinity()), "03", "cb 7f f0 00 00 00 00 00 00"},
        {Num(std::numeric_limits<double>::quiet_NaN()), "03", "cb 7f f8 00 00 00 00 00 00"},
        {Nil(), "01", "00"},
        {{ArgumentType::Unsupported, int64_t{0}}, "00", "00"},
        {Str(""), "07", "a0"},
        {Str(std::string(40, 'x')), "07", "d9 28 " + Hex(std::string(40, 'x'))},
        {ArrayOf({{0, Int(1)}, {5, Int(2)}}), "06", "91 82 00 " + ValueHex("02", "01") + " 05 " + ValueHex("02", "02")},
        // Three keys and two values: only the two pairs are written.
        {TableOf({Str("a"), Str("b"), Str("c")}, {Int(1), Int(2)}), "05",
         "92 92 " + ValueHex("07", "a1 61") + " " + ValueHex("07", "a1 62") + " 92 " + ValueHex("02", "01") + " " +
             ValueHex("02", "02")},
    };
    // Comparing bytes also settles what comparing values cannot: NaN is unequal to itself, and
    // -0.0 equals 0.0. A boolean travels as the integer 1 or 0, an array as a map from index to
    // value inside an array of one, and a table as a list of keys beside a list of values.
    for (const auto& c : cases)
        EXPECT_EQ(Hex(PackValue(c.value)), ValueHex(c.type, c.data)) << Show(c.value);
}

TEST(ScriptContextWireTest, RoundTripOfEveryType)
{
    // The values include some that a careless reader would change: a boolean that holds 2, nil
    // inside an array with a gap in its indices, an empty table and a text with a zero byte.
    ArgumentList list{
        {ArgumentType::Unsupported, int64_t{0}},
        Nil(),
        Int(-123456789012LL),
        Num(-0.25),
        {ArgumentType::Boolean, int64_t{2}},
        TableOf({Str("k"), Int(1)}, {ArrayOf({{0, Str("x")}, {7, Nil()}}), TableOf({}, {})}),
        ArrayOf({{0, Int(1)}, {-1, Int(2)}}),
        Str(std::string("a\0b", 3)),
    };
    ArgumentList back;
    ASSERT_TRUE(Unpack(Payload(list), back));
    EXPECT_EQ(Show(back), Show(list));
    // The size shows that the text did not end at its zero byte.
    EXPECT_EQ(std::get<std::string>(back[7].value).size(), 3u);
}

TEST(ScriptContextWireTest, TolerantReads)
{
    // Repeats are settled in two ways: of two "data" keys the later one counts, but of two equal
    // array indices the first keeps its value, so index 1 stays 7 and the 8 is dropped. A value
    // without data gets the empty value of its type, and a table key without a value is shown with
    // "?".
    const struct
    {
        const char* name;
        std::string value;
        std::string expected;
    } cases[] = {
        {"keys in the other order", "82 " + DataKey + " 05 " + TypeKey + " 02", "i5 "},
        {"type code 9 keeps its code", ValueHex("09", "a1 61"), "t9 "},
        {"boolean keeps its integer", ValueHex("04", "02"), "b2 "},
        {"number from an integer", ValueHex("03", "fe"), "n-2 "},
        {"number from a float 32", ValueHex("03", "ca 3f c0 00 00"), "n1.5 "},
        {"string from bin", ValueHex("07", "c4 02 68 69"), "'hi' "},
        {"string from str 8", ValueHex("07", "d9 01 7a"), "'z' "},
        {"bin keys", "82 c4 04 74 79 70 65 02 c4 04 64 61 74 61 03", "i3 "},
        {"no data gives an empty integer", "81 " + TypeKey + " 02", "i0 "},
        {"no data gives an empty string", "81 " + TypeKey + " 07", "'' "},
        {"no data gives an empty table", "81 " + TypeKey + " 05", "{} "},
        {"other keys are ignored", "83 a1 78 c0 " + TypeKey + " 02 " + DataKey + " 04", "i4 "},
        {"the later data counts", "83 " + TypeKey + " 02 " + DataKey + " 01 " + DataKey + " 02", "i2 "},
        {"table with keys only", ValueHex("05", "91 91 " + ValueHex("02", "01")), "{i1=?,} "},
        {"array with a repeated index", ValueHex("06", "91 82 01 " + ValueHex("02", "07") + " 01 " + ValueHex("02", "08")),
         "[1:i8,] "},
    };
    for (const auto& c : cases)
    {
        ArgumentList back;
        // The two headers are the root and a list of one value, so each case only spells out the
        // value itself.
        EXPECT_TRUE(Unpack(HexText("91 91 " + c.value), back)) << c.name;
        EXPECT_EQ(Show(back), c.expected) << c.name;
    }
}

TEST(ScriptContextWireTest, RootForms)
{
    // The list starts out filled to show that a successful read replaces what it held. A root
    // without elements counts as an empty list, not as an error.
    ArgumentList back{Int(1)};
    EXPECT_TRUE(Unpack(HexText("90"), back));
    EXPECT_TRUE(back.empty());
    // Further root elements are ignored.
    EXPECT_TRUE(Unpack(HexText("92 91 " + ValueHex("02", "05") + " c0"), back));
    EXPECT_EQ(Show(back), "i5 ");
}

TEST(ScriptContextWireTest, MalformedPayloadsAreRefused)
{
    // The refusals fall into wrong shapes, data that does not fit its type, and headers that
    // promise more than follows. "dd ff ff ff ff" claims 4294967295 elements in five bytes, so
    // room must not be reserved on its word. In the last case each header claims 16 elements,
    // fewer than the payload's 19 bytes, but the four together claim 64.
    const struct
    {
        const char* name;
        std::string payload;
    } cases[] = {
        {"empty", ""},
        {"root is a map", "80"},
        {"element 0 is not an array", "91 c0"},
        {"value is not a map", "91 91 02"},
        {"no type key", "91 91 81 " + DataKey + " 01"},
        {"negative type", "91 91 " + ValueHex("ff", "01")},
        {"type above 255", "91 91 " + ValueHex("cd 01 00", "01")},
        {"non-text key", "91 91 82 01 02 " + DataKey + " 01"},
        {"integer above int64", "91 91 " + ValueHex("02", "cf ff ff ff ff ff ff ff ff")},
        {"integer from a float", "91 91 " + ValueHex("02", "cb 3f f8 00 00 00 00 00 00")},
        {"boolean from true", "91 91 " + ValueHex("04", "c3")},
        {"number from nil", "91 91 " + ValueHex("03", "c0")},
        {"string from an integer", "91 91 " + ValueHex("07", "01")},
        {"table data not an array", "91 91 " + ValueHex("05", "80")},
        {"array data without a map", "91 91 " + ValueHex("06", "91 90")},
        {"array with a negative index", "91 91 " + ValueHex("06", "91 81 ff " + ValueHex("02", "01"))},
        {"truncated", "91 91 82 " + TypeKey},
        {"trailing bytes", "91 91 " + ValueHex("02", "01") + " 00"},
        {"huge array header", "dd ff ff ff ff"},
        {"huge map header", "91 91 df ff ff ff ff"},
        {"huge string header", "91 91 " + ValueHex("07", "db ff ff ff ff")},
        {"nested headers claiming the payload", "91 dc 00 10 dc 00 10 dc 00 10 dc 00 10 00 00 00 00 00 00"},
    };
    LogCapture log;
    for (const auto& c : cases)
    {
        // A refused payload must leave the list as it was, with no values read before the error.
        // The log is cleared for each case so that the count of 1 belongs to that case alone.
        ArgumentList kept{Str("kept")};
        log.Clear();
        EXPECT_FALSE(Unpack(HexText(c.payload), kept)) << c.name;
        EXPECT_EQ(Show(kept), "'kept' ") << c.name;
        EXPECT_EQ(log.Count("[ScriptContext::ArgumentList] Packet data deserialization failed: "), 1u) << c.name;
    }
    log.Clear();
    ArgumentList list;
    // The payload breaks off inside a key: a4 promises four bytes and only one follows.
    EXPECT_FALSE(Unpack(HexText("91 91 81 a4 74"), list));
    EXPECT_TRUE(log.Contains("[ScriptContext::ArgumentList] Packet data deserialization failed: insufficient bytes."));
}

TEST(ScriptContextWireTest, NestingIsBoundedAt32Levels)
{
    // Wraps a text in the given number of tables, each holding the next under key 1: nested(1) is
    // one table around the leaf.
    auto nested = [](int depth) {
        Argument value = Str("leaf");
        for (int i = 0; i < depth; ++i)
            value = TableOf({Int(1)}, {value});
        return value;
    };
    ArgumentList back;
    ASSERT_TRUE(Unpack(Payload({nested(32)}), back));
    EXPECT_EQ(Show(back[0]), Show(nested(32)));
    // An empty table 32 levels down opens the deepest containers that pass.
    Argument empty = TableOf({}, {});
    // A table level takes three containers on the wire: the map of the value, the pair of lists
    // and the list of values. With the root and the list around them, this value reaches 32 x 3 +
    // 3 + 2 = 101 containers.
    for (int i = 0; i < 32; ++i)
        empty = TableOf({Int(1)}, {empty});
    ASSERT_TRUE(Unpack(Payload({empty}), back));
    EXPECT_EQ(Show(back[0]), Show(empty));

    LogCapture log;
    // One table more and the map of the leaf come to 33 x 3 + 1 + 2 = 102 containers, which is
    // past the limit.
    EXPECT_FALSE(Unpack(Payload({nested(33)}), back));
    EXPECT_TRUE(log.Contains("depth size overflow"));

    // Far deeper than any stack could follow by recursion.
    std::string deep(100000, '\x91');
    // Every byte opens another array of one element, and no innermost value follows.
    EXPECT_FALSE(Unpack(deep, back));
}

TEST(ScriptContextWireTest, ArrayAndTableValuesAlone)
{
    // Array and Argument can also be packed and read without a list around them. Their Unpack
    // takes an object already parsed and returns the value, where that of the list takes raw bytes
    // and answers whether it worked.
    ScriptContext::Array array = std::get<ScriptContext::Array>(ArrayOf({{0, Int(1)}, {5, Int(2)}}).value);
    msgpack::sbuffer buffer;
    ScriptContext::Packer packer(buffer);
    array.Pack(packer);
    // The handle owns the memory that the parsed object points into, so it has to live until
    // Unpack is done.
    msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
    ScriptContext::Array back = ScriptContext::Array::Unpack(handle.get());
    // Indices keep their gaps: the array has two elements, and the second is still found at 5.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(Show(back.at(5)), "i2");

    std::string bytes = PackValue(Int(9));
    msgpack::object_handle value = msgpack::unpack(bytes.data(), bytes.size());
    EXPECT_EQ(Show(Argument::Unpack(value.get())), "i9");
}
