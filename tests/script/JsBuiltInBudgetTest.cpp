// The call budget inside the JavaScript engine's long built-ins. No script
// code runs while a built-in sorts, searches, fills or parses, so the built-in
// itself must give the budget its turn as its work grows. The budget clock
// here jumps a second at every reading: a call whose built-in polls ends at
// its budget within a few polls, whatever the speed of the machine, while one
// whose built-in never polls runs to the built-in's end and returns.
#include "script/BudgetClock.h"
#include "script/CallGuard.h"
#include "script/JsVMTestSupport.h"

using namespace ScriptTest;

namespace
{
constexpr int64_t SecondPerReading = 1'000'000;

struct BuiltInCase
{
    const char* name;
    // Made at load, under the real clock.
    const char* data;
    // The body of the call that meets the budget; a built-in that does its
    // work in bulk is called in a short loop, as a script calls it.
    const char* call;
};

constexpr const char* ByteData = "var bytes = new Uint8Array(1 << 20).map((_, i) => i * 7919);";
constexpr const char* Numbers = "var numbers = Array.from({length: 1e5}, (_, i) => (i * 7919) % 1e5);";
constexpr const char* List = "var list = Array.from({length: 1e6}, (_, i) => i);";
constexpr const char* Hay = "var hay = 'a'.repeat(2e5), needle = 'a'.repeat(500) + 'b';";
constexpr const char* Accents = "var accents = 'a\\u0301'.repeat(2e5);";

constexpr BuiltInCase LongBuiltIns[] = {
    {"typed array sort", ByteData, "bytes.sort();"},
    {"typed array sort with a comparator", ByteData, "bytes.sort((a, b) => a - b);"},
    {"array sort", Numbers, "numbers.sort();"},
    {"array sort with a comparator", Numbers, "numbers.sort((a, b) => a - b);"},
    {"integer keys in order", "var keyed = {}; for (let i = 2e5; i > 0; i--) keyed[2 * i + 1] = i;",
     "Object.keys(keyed);"},
    {"JSON.parse", "var text = '[' + '1,'.repeat(2e5) + '1]';", "JSON.parse(text);"},
    {"JSON.parse of a long string", "var text = '\"' + 'a'.repeat(1e6) + '\"';", "JSON.parse(text);"},
    {"JSON.stringify", "var wide = {}; for (let i = 0; i < 2e5; i++) wide['k' + i] = i;", "JSON.stringify(wide);"},
    {"JSON.stringify of a long string", "var lines = '\\n'.repeat(1e6);", "JSON.stringify(lines);"},
    {"eval", "var source = '[' + '1,'.repeat(2e5) + ']';", "eval(source);"},
    {"string indexOf", Hay, "hay.indexOf(needle);"},
    {"string lastIndexOf", Hay, "hay.lastIndexOf('b' + needle);"},
    {"string includes", Hay, "hay.includes(needle);"},
    {"string replaceAll", "var text = 'ab'.repeat(2e5);", "text.replaceAll('a', 'c');"},
    {"string replace", Hay, "hay.replace(needle, '');"},
    {"string split", Hay, "hay.split(needle);"},
    {"string repeat", "", "'ab'.repeat(1e6);"},
    {"string repeat of one character", "", "for (let i = 0; i < 100; i++) 'a'.repeat(1 << 20);"},
    {"string padStart", "", "''.padStart(1e6, 'ab');"},
    {"string toLowerCase", "var upper = 'A'.repeat(1e6);", "upper.toLowerCase();"},
    {"string normalize", Accents, "accents.normalize();"},
    {"string localeCompare", Accents, "accents.localeCompare(accents + 'b');"},
    {"string trim", "var spaces = ' '.repeat(1 << 20);", "for (let i = 0; i < 100; i++) spaces.trim();"},
    {"string comparison", "var one = 'a'.repeat(1 << 24), other = 'a'.repeat(1 << 24);",
     "for (let i = 0; i < 100; i++) one === other;"},
    {"array fill", List, "list.fill(0);"},
    {"array indexOf", List, "list.indexOf(-1);"},
    {"array includes", List, "list.includes(-1);"},
    {"array reverse", List, "for (let i = 0; i < 100; i++) list.reverse();"},
    {"array copyWithin", List, "for (let i = 0; i < 100; i++) list.copyWithin(0, 1);"},
    {"typed array fill", ByteData, "for (let i = 0; i < 100; i++) bytes.fill(i);"},
    {"typed array set", ByteData, "const more = bytes.slice(); for (let i = 0; i < 100; i++) bytes.set(more);"},
    {"typed array set from an array", "var floats = new Float64Array(1e6); var list = Array(1e6).fill(1);",
     "floats.set(list);"},
    {"typed array indexOf", ByteData, "for (let i = 0; i < 100; i++) bytes.indexOf(256);"},
    {"typed array copyWithin", ByteData, "for (let i = 0; i < 100; i++) bytes.copyWithin(0, 1);"},
    {"typed array reverse", ByteData, "for (let i = 0; i < 100; i++) bytes.reverse();"},
    {"typed array join", ByteData, "bytes.join();"},
    {"BigInt multiplication", "var big = 3n ** 330000n;", "for (let i = 0; i < 10; i++) big * big;"},
};

class JsBuiltInBudgetTest : public JsVMTest
{
protected:
    // A new engine for each case, so that the cases share no data.
    std::unique_ptr<JsVM> EngineWith(const BuiltInCase& builtIn)
    {
        auto engine = std::make_unique<JsVM>(nullptr);
        engine->SetResourceName("testres");
        std::string source = std::string(builtIn.data) + "\nfunction run() { " + builtIn.call + " return 'done'; }";
        EXPECT_TRUE(engine->LoadScript("data.js", source)) << log.Text();
        return engine;
    }
};
}

TEST_F(JsBuiltInBudgetTest, LongBuiltInsEndAtTheTimeBudget)
{
    for (const BuiltInCase& builtIn : LongBuiltIns)
    {
        SCOPED_TRACE(builtIn.name);
        log.Clear();
        std::unique_ptr<JsVM> engine = EngineWith(builtIn);
        BudgetClock clock(SecondPerReading);
        EXPECT_FALSE(engine->CallFunctionByName("run", {}, nullptr)) << "the built-in ran to its end";
        EXPECT_TRUE(log.Contains(std::string("[JsVM] Error in function run in resource testres:\n\t") +
                                 TimeBudgetError))
            << log.Text();
        EXPECT_TRUE(engine->IsLimitExceeded());
    }
}

TEST_F(JsBuiltInBudgetTest, AnInterruptedSortLosesNoElement)
{
    // An interrupted sort stops where it is: the elements are all still
    // there, in some order.
    std::unique_ptr<JsVM> engine = EngineWith({"typed array sort", ByteData, "bytes.sort();"});
    {
        BudgetClock clock(SecondPerReading);
        EXPECT_FALSE(engine->CallFunctionByName("run", {}, nullptr));
    }
    ScriptContext::ArgumentList results;
    ASSERT_TRUE(engine->LoadScript("check.js", "function sums() { let s = 0, t = 0;"
                                               " for (let i = 0; i < bytes.length; i++) {"
                                               " s += bytes[i]; t += (i * 7919) & 255; } return s === t; }"))
        << log.Text();
    ASSERT_TRUE(engine->CallFunctionByName("sums", {}, &results)) << log.Text();
    EXPECT_EQ(Show(results.at(0)), "b1");
}
