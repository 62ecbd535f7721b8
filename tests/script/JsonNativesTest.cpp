// The JSON natives on a real Lua engine.
#include <string>
#include <vector>

#include "script/NativeCall.h"
#include "script/LuaVMTestSupport.h"

using namespace ScriptTest;

using JsonNativesTest = LuaVMTest;

// The last case stores a table inside itself, so the nesting never ends and the depth limit has to
// stop it. `pcall` turns the raised error into a return value, and `select(2, ...)` picks out its
// message, so the case can be compared as text like the others.
TEST_F(JsonNativesTest, EncodeGivesTheTextOrRaisesForDepth)
{
    const struct
    {
        const char* call;
        const char* result;
    } cases[] = {
        {"return JSON.Encode({1, 'two', {x = false}})", "'[1,\"two\",{\"x\":false}]'"},
        {"return JSON.Encode()", "'null'"},
        {"return JSON.Encode(0/0)", "'null'"},
        {"local t = {} t.t = t return select(2, pcall(function() return JSON.Encode(t) end))",
         "'main.lua:1: Value is nested deeper than 32 levels.'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallText(c.call), c.result) << c.call;
}

// Text that can't be decoded gives nil and one log line, while an argument of the wrong type
// raises and logs nothing. The offset counts the bytes of the text as passed: in the case with a
// byte order mark, three bytes of mark, a space and `[1,` put the bad `]` at 7.
TEST_F(JsonNativesTest, DecodeGivesNilForTextThatIsNoJsonAndLogsWhy)
{
    const struct
    {
        const char* call;
        const char* result;
        const char* line;
    } cases[] = {
        {"return JSON.Decode('[1, {\"a\": 2.5}]')[2].a", "n2.5", ""},
        {"return JSON.Decode(12)", "i12", ""},
        {"return JSON.Decode('')", "t1", "[Script] JSON.Decode failed at offset 0: The document is empty.\n"},
        {"return JSON.Decode('\\239\\187\\191 [1,]')", "t1", "[Script] JSON.Decode failed at offset 7: Invalid value.\n"},
        {"return JSON.Decode(string.rep('[', 40) .. string.rep(']', 40))", "t1",
         "[Script] JSON.Decode failed: nested deeper than 32 levels.\n"},
        {"return select(2, pcall(function() return JSON.Decode({}) end))",
         "'main.lua:1: bad argument #1 to 'Decode' (string expected, got table)'", ""},
    };
    for (const auto& c : cases)
    {
        // Cleared per case because the whole log is compared below; a case with an empty `line`
        // thus proves that nothing was logged.
        log.Clear();
        EXPECT_EQ(CallText(c.call), c.result) << c.call;
        EXPECT_EQ(log.Text(), c.line) << c.call;
    }
}

TEST(JsonNativesRegistryTest, EncodeThenDecodeAndNothingForAStateWithoutEngine)
{
    std::vector<std::string> names;
    auto [first, last] = GetNativeRegistry().equal_range("JSON");
    for (auto entry = first; entry != last; ++entry)
    {
        names.push_back(entry->second->name);
        // With a null state each native has to return 0 results.
        NativeError error;
        EXPECT_EQ(NativeCall::Run(entry->second->function, nullptr, error), 0) << entry->second->name;
    }
    // The comparison includes the order, so Encode has to come before Decode in the registry.
    EXPECT_EQ(names, (std::vector<std::string>{"Encode", "Decode"}));
}
