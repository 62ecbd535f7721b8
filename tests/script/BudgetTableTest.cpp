// Every library function of Lua and every built-in of JavaScript, as each
// engine lists them at run time (Lua's library tables, the JavaScript global
// object's functions, constructors and prototypes), called in a loop of
// thousands with inputs near the memory budget: each loop ends at the time
// budget with a budget error, since the deadline is looked at as every call
// into C returns. The budgets read a clock of the test's own that moves a
// third of the budget at every reading, so a loop meets its budget (and the
// grace of the code that unwinds from it) within a few calls however long
// each takes, which keeps the whole table cheap; the function and its inputs
// are chosen in a call of their own before, so that the loop's first reading
// is the return of the function; the longest real time between two
// readings is what one call's work can add to a call past its budget, and
// the test prints it per function (the figure of docs/limits.md), asserting
// nothing of it: it is the machine's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/BudgetWatch.h"
#include "script/CallGuard.h"
#include "script/JsVMTestSupport.h"
#include "script/LuaVMTestSupport.h"

using namespace ScriptTest;

namespace
{
class GapClock
{
public:
    GapClock() : replaced(CallGuard::SetClock(Read)) { BudgetWatch::SetAlwaysDue(true); }
    ~GapClock()
    {
        BudgetWatch::SetAlwaysDue(false);
        CallGuard::SetClock(replaced);
    }
    GapClock(const GapClock&) = delete;
    GapClock& operator=(const GapClock&) = delete;

    // Forgets the gaps seen so far; the next reading starts anew.
    void Reset() { lastReal = 0, worstGapUs = 0; }
    // A stopped clock measures nothing and brings no call to its budget.
    void Stop(bool stop) { stopped = stop; }
    int64_t WorstGapUs() const { return worstGapUs; }

private:
    static int64_t Read()
    {
        if (stopped)
            return now;
        const int64_t real = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        if (lastReal != 0)
            worstGapUs = std::max(worstGapUs, real - lastReal);
        lastReal = real;
        return now += CallGuard::TimeBudgetUs / 3;
    }

    static inline int64_t now = 1'000'000'000;
    static inline int64_t lastReal = 0;
    static inline int64_t worstGapUs = 0;
    static inline bool stopped = false;
    CallGuard::Clock replaced;
};

bool EndedByABudget(const std::string& logged)
{
    return logged.find(TimeBudgetError) != std::string::npos ||
           logged.find(MemoryBudgetError) != std::string::npos;
}

void PrintWorst(const char* engine, const std::map<std::string, int64_t>& worst)
{
    std::string name;
    int64_t overall = 0;
    for (const auto& [function, gapUs] : worst)
    {
        std::printf("[budget table] %s %s: worst %.1f ms\n", engine, function.c_str(), gapUs / 1000.0);
        if (gapUs >= overall)
            overall = gapUs, name = function;
    }
    std::printf("[budget table] %s: %zu functions, worst overall %.1f ms (%s)\n", engine, worst.size(),
                overall / 1000.0, name.c_str());
}

// Lua's own libraries and the JSON natives; the functions come from the
// tables. Left out: what writes the standard streams, which would fill the
// test's output instead of spending time.
constexpr const char* LuaTable = R"(
local skipped = {['print'] = true, ['io.write'] = true, ['io.close'] = true, ['io.output'] = true}
names = {}
for _, library in ipairs({'_G', 'string', 'table', 'math', 'utf8', 'os', 'io', 'debug', 'JSON'}) do
  local functions = library == '_G' and _G or _G[library]
  for key, value in pairs(functions or {}) do
    local name = library == '_G' and key or library .. '.' .. key
    if type(value) == 'function' and not skipped[name] then names[#names + 1] = name end
  end
end
table.sort(names)
local big = string.rep('a', 64 << 20)
local bigTable = {}
for i = 1, 1e6 do bigTable[i] = i end
local json = '[' .. string.rep('1,', 4e6) .. '1]'
local shapes = {{big}, {big, big}, {big, 1e7}, {bigTable}, {bigTable, big}, {big, '(.-)b'}, {json}}
shapeCount = #shapes
local f, first, second
function choose(name, shape)
  f = load('return ' .. name)()
  first, second = table.unpack(shapes[shape])
end
function hammer()
  local f, first, second = f, first, second
  if second == nil then
    for i = 1, 3000 do pcall(f, first) end
  else
    for i = 1, 3000 do pcall(f, first, second) end
  end
end
function nameAt(i) return names[i] end
)";

// The global object's functions, its constructors' own functions and their
// prototypes' methods, and those of its plain objects (Math, JSON, Reflect,
// Atomics); each method is called on a large value of its own kind.
constexpr const char* JsTable = R"(
const big = '\u4e00'.repeat(16 << 20);
const bigArray = new Array(4e6).fill(1);
const bigBytes = new Uint8Array(32 << 20);
const instances = new Map([[String.prototype, big], [Array.prototype, bigArray],
  [Object.getPrototypeOf(Uint8Array.prototype), bigBytes], [Uint8Array.prototype, bigBytes],
  [ArrayBuffer.prototype, bigBytes.buffer], [RegExp.prototype, /(.*)*b/]]);
const names = [];
const functions = new Map();
function add(name, f, self) {
  if (typeof f === 'function' && !functions.has(name)) { names.push(name); functions.set(name, [f, self]); }
}
function own(object, prefix, self) {
  for (const key of Reflect.ownKeys(object)) {
    if (typeof key !== 'string') continue;
    const d = Object.getOwnPropertyDescriptor(object, key);
    if (d && 'value' in d) add(prefix + key, d.value, self);
  }
}
for (const key of Object.getOwnPropertyNames(globalThis)) {
  const value = globalThis[key];
  if (typeof value === 'function') {
    add(key, value, undefined);
    own(value, key + '.', value);
    if (value.prototype) own(value.prototype, key + '.prototype.', instances.get(value.prototype));
  } else if (['Math', 'JSON', 'Reflect', 'Atomics'].includes(key)) {
    own(value, key + '.', value);
  }
}
own(Object.getPrototypeOf(Uint8Array), 'TypedArray.', Uint8Array);
own(Object.getPrototypeOf(Uint8Array.prototype), 'TypedArray.prototype.', bigBytes);
names.sort();
const shapes = [[big], [bigArray], [1e7, big], [big, big], [bigBytes]];
function shapeCount() { return shapes.length; }
function nameCount() { return names.length; }
function nameAt(i) { return names[i]; }
let chosen, chosenSelf, chosenArgs;
function choose(name, shape) {
  const entry = functions.get(name);
  chosen = entry[0], chosenSelf = entry[1];
  chosenArgs = shapes[shape];
}
function hammer() {
  const f = chosen, self = chosenSelf, args = chosenArgs;
  for (let i = 0; i < 3000; i++) { try { f.apply(self, args); } catch (e) {} }
}
)";

class LuaBudgetTableTest : public LuaVMTest
{
};

class JsBudgetTableTest : public JsVMTest
{
};

ScriptContext::ArgumentList Arguments(const std::string& name, int64_t shape)
{
    ScriptContext::ArgumentList args;
    args.AddString(name);
    args.AddInteger(shape);
    return args;
}
}

TEST_F(LuaBudgetTableTest, EveryLibraryFunctionEndsAtTheBudgetWithinOneCallOfIt)
{
    ASSERT_TRUE(vm.LoadScript("table.lua", LuaTable)) << log.Text();
    const int64_t shapes = std::get<int64_t>(Call("return shapeCount")[0].value);
    std::vector<std::string> names;
    for (int64_t i = 1;; ++i)
    {
        ScriptContext::ArgumentList name = Call("return nameAt(" + std::to_string(i) + ")");
        if (name.empty() || name[0].type != ScriptContext::ArgumentType::String)
            break;
        names.push_back(std::get<std::string>(name[0].value));
    }
    ASSERT_GT(names.size(), 80u);
    std::map<std::string, int64_t> worst;
    GapClock clock;
    for (const std::string& name : names)
        for (int64_t shape = 1; shape <= shapes; ++shape)
        {
            clock.Stop(true);
            ASSERT_TRUE(vm.CallFunctionByName("choose", Arguments(name, shape), nullptr)) << name << log.Text();
            clock.Stop(false);
            log.Clear();
            clock.Reset();
            EXPECT_FALSE(vm.CallFunctionByName("hammer", {}, nullptr)) << name;
            EXPECT_TRUE(EndedByABudget(log.Text())) << name << " " << shape << "\n" << log.Text();
            worst[name] = std::max(worst[name], clock.WorstGapUs());
        }
    PrintWorst("lua", worst);
}

TEST_F(JsBudgetTableTest, EveryBuiltInEndsAtTheBudgetWithinOneCallOfIt)
{
    Run(JsTable);
    const int64_t shapes = std::stoll(CallText("return shapeCount()").substr(1));
    const int64_t count = std::stoll(CallText("return nameCount()").substr(1));
    ASSERT_GT(count, 300);
    std::vector<std::string> names;
    for (int64_t i = 0; i < count; ++i)
    {
        ScriptContext::ArgumentList name = Call("return nameAt(" + std::to_string(i) + ")");
        ASSERT_FALSE(name.empty());
        names.push_back(std::get<std::string>(name[0].value));
    }
    std::map<std::string, int64_t> worst;
    GapClock clock;
    for (const std::string& name : names)
        for (int64_t shape = 0; shape < shapes; ++shape)
        {
            clock.Stop(true);
            ASSERT_TRUE(vm->CallFunctionByName("choose", Arguments(name, shape), nullptr)) << name << log.Text();
            clock.Stop(false);
            log.Clear();
            clock.Reset();
            EXPECT_FALSE(vm->CallFunctionByName("hammer", {}, nullptr)) << name;
            EXPECT_TRUE(EndedByABudget(log.Text())) << name << " " << shape << "\n" << log.Text();
            worst[name] = std::max(worst[name], clock.WorstGapUs());
        }
    PrintWorst("javascript", worst);
}
