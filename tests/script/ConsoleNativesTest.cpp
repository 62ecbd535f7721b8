// The Console and System natives on a real Lua engine.
#include "core/Utils.h"
#include "script/LuaVMTestSupport.h"

using namespace ScriptTest;

using ConsoleNativesTest = LuaVMTest;

TEST_F(ConsoleNativesTest, LogNamesTheResourceAndKeepsTheTextAsItIs)
{
    // Numbers are accepted as text in Lua's own form, braces and percent signs are not treated as
    // a format, and an empty text still gives a whole line.
    const struct
    {
        const char* call;
        const char* line;
    } cases[] = {
        {"Console.Log('hello')", "[Script] testres: hello\n"},
        {"Console.Log(12)", "[Script] testres: 12\n"},
        {"Console.Log(1.5)", "[Script] testres: 1.5\n"},
        {"Console.Log('{} and %s')", "[Script] testres: {} and %s\n"},
        {"Console.Log('')", "[Script] testres: \n"},
    };
    for (const auto& c : cases)
    {
        // The capture accumulates, and the comparison below is with its whole text, so lines of
        // the previous case must go first.
        log.Clear();
        Call(c.call);
        EXPECT_EQ(log.Text(), c.line) << c.call;
    }
}

TEST_F(ConsoleNativesTest, LogCutsATextBeyondTheBoundWithAMark)
{
    const std::string bound = std::to_string(Utils::ScriptLogLineBound);
    Call("Console.Log(string.rep('n', " + bound + "))");
    // A text of exactly the bound passes whole. The prefix does not count towards it.
    EXPECT_EQ(log.Text(), "[Script] testres: " + std::string(Utils::ScriptLogLineBound, 'n') + "\n");
    log.Clear();
    Call("Console.Log(string.rep('n', " + bound + " + 7))");
    // The three escaped bytes are the UTF-8 ellipsis. The mark comes on top of the bound and
    // counts the bytes dropped: bound + 7 letters leave 7.
    EXPECT_EQ(log.Text(), "[Script] testres: " + std::string(Utils::ScriptLogLineBound, 'n') + "\xE2\x80\xA6(+7 bytes)\n");
}

TEST_F(ConsoleNativesTest, LogRefusesWhatIsNoText)
{
    const struct
    {
        const char* call;
        const char* error;
    } cases[] = {
        {"Console.Log()", "'main.lua:1: bad argument #1 to 'Log' (string expected, got no value)'"},
        {"Console.Log({})", "'main.lua:1: bad argument #1 to 'Log' (string expected, got table)'"},
        {"Console.Log(true)", "'main.lua:1: bad argument #1 to 'Log' (string expected, got boolean)'"},
    };
    for (const auto& c : cases)
    {
        log.Clear();
        // pcall turns the error into a return value, so the script itself ends normally. The chunk
        // is a single line, hence main.lua:1, and the outer quotes in the expected text come from
        // CallText.
        EXPECT_EQ(CallText(std::string("local ok, err = pcall(function() ") + c.call + " end) return err"), c.error)
            << c.call;
        EXPECT_FALSE(log.Contains("[Script]")) << c.call;
    }
}

TEST_F(ConsoleNativesTest, GetTimeReadsTheServersMillisecondClock)
{
    // The fixture's clock stands in for the server's; it moves only when told.
    int64_t before = Utils::GetTimeMs();
    ScriptContext::ArgumentList first = Call("return System.GetTime()");
    clock.Advance(50);
    ScriptContext::ArgumentList second = Call("return System.GetTime()");
    int64_t after = Utils::GetTimeMs();
    // These must stop the test on a mismatch, since std::get below would throw for another type.
    ASSERT_EQ(first.at(0).type, ArgumentType::Integer);
    ASSERT_EQ(second.at(0).type, ArgumentType::Integer);
    int64_t t1 = std::get<int64_t>(first[0].value), t2 = std::get<int64_t>(second[0].value);
    // Equality can be exact because the clock stands still between the two reads; only the
    // Advance(50) separates the results.
    EXPECT_EQ(t1, before);
    EXPECT_EQ(t2 - t1, 50);
    EXPECT_EQ(t2, after);
}
