// The Lua engine with a real state: natives and their argument errors, value
// conversion both ways, loading and calling, function handles, the sandbox.
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "script/NativeCall.h"
#include "script/EchoNatives.h"
#include "script/LuaVMTestSupport.h"
#include "script/ScriptFactory.h"

using namespace ScriptTest;
using ScriptContext::ArgumentList;

namespace
{
// Runs `call` at line 12 of main.lua inside pcall and gives the error text.
std::string ErrorAtLine12(const std::string& call)
{
    return std::string(11, '\n') + "local ok, err = pcall(function() " + call + " end) return err";
}

class LuaNativeTest : public LuaVMTest
{
protected:
    std::string ErrorOf(const std::string& call)
    {
        ArgumentList results;
        EXPECT_TRUE(vm.LoadScript("main.lua", "function __error() " + ErrorAtLine12(call) + " end")) << log.Text();
        EXPECT_TRUE(vm.CallFunctionByName("__error", {}, &results));
        return results.empty() ? "" : Show(results[0]);
    }
};
}

TEST_F(LuaVMTest, EngineFacts)
{
    EXPECT_EQ(vm.GetType(), 0);
    EXPECT_FALSE(vm.SupportsArrays());
    EXPECT_TRUE(vm.SupportsMultipleReturns());
    EXPECT_EQ(vm.GetOwner(), nullptr);
}

TEST_F(LuaVMTest, EveryNamespaceAndNativeOfTheRegistryIsBound)
{
    const NativeRegistry& registry = GetNativeRegistry();
    ASSERT_FALSE(registry.empty());
    for (const auto& [nameSpace, native] : registry)
    {
        std::string code = "return type(" + nameSpace + ") == 'table' and type(" + nameSpace + "." + native->name +
                           ") == 'function'";
        EXPECT_EQ(CallText(code), "b1") << nameSpace << "." << native->name;
    }
    // Each namespace is its own global table.
    EXPECT_EQ(CallText("return EchoAlso.Ping(1) and Echo.Bool(1) and EchoAlso.Int == nil"), "b1");
}

// The script API by namespace, each namespace's natives in registration order.
// A namespace this build does not register is skipped; the others must match
// their row.
TEST_F(LuaVMTest, ScriptApiNamespacesHoldTheirNativesInOrder)
{
    const std::map<std::string, std::vector<std::string>> api{
        {"Chat", {"SendMessage", "BroadcastMessage"}},
        {"Console", {"Log"}},
        {"Database", {"Connect", "Close", "Execute", "ExecuteAsync", "Select", "SelectAsync", "Insert", "InsertAsync"}},
        {"Events", {"Subscribe", "Call", "CallRemote", "BroadcastRemote", "GetSource", "Cancel", "WasLastCanceled"}},
        {"HTTP", {"Request", "RequestAsync"}},
        {"JSON", {"Encode", "Decode"}},
        {"Player",
         {"IsConnected", "GetName", "SetName", "GetPing", "GetIP", "Kick", "SetSession", "GetSession",
          "IsSessionActive"}},
        {"Resource", {"GetState", "GetCurrentName", "Call", "Start", "Stop", "Restart"}},
        {"Server", {"Stop", "Restart", "GetName", "SetName", "GetMaxPlayers", "SetMaxPlayers", "GetVersion"}},
        {"Session", {"GetSize", "GetHostID", "GetActivePlayers"}},
        {"System", {"GetTime"}},
        {"Thread", {"Create", "Pause", "WaitUntil", "Kill", "IsAlive"}},
    };
    const NativeRegistry& registry = GetNativeRegistry();
    for (const char* built : {"Console", "Events", "Resource", "System", "Thread", "Server"})
        EXPECT_TRUE(registry.contains(built)) << built;
    for (const auto& [nameSpace, functions] : api)
    {
        auto [first, last] = registry.equal_range(nameSpace);
        if (first == last)
            continue;
        std::vector<std::string> registered;
        for (auto entry = first; entry != last; ++entry)
            registered.push_back(entry->second->name);
        EXPECT_EQ(registered, functions) << nameSpace;
        for (const std::string& function : functions)
            EXPECT_EQ(CallText("return type(" + nameSpace + "." + function + ")"), "'function'")
                << nameSpace << "." << function;
    }
}

TEST_F(LuaVMTest, NativeWithoutEngineReturnsNothing)
{
    NativeError error;
    EXPECT_EQ(NativeCall::Run(EchoEntry("Throw"), nullptr, error), 0);
}

TEST_F(LuaNativeTest, ArgumentErrorTexts)
{
    const struct
    {
        const char* call;
        const char* error;
    } cases[] = {
        {"Echo.Again('x')", "'main.lua:12: bad argument #1 to 'Again' (number expected, got string)'"},
        {"Echo.Again()", "'main.lua:12: bad argument #1 to 'Again' (number expected, got no value)'"},
        {"Echo:Again('x')", "'main.lua:12: bad argument #0 to 'Again' (number expected, got table)'"},
        {"Echo.Int(3.5)", "'main.lua:12: bad argument #1 to 'Int' (number has no integer representation)'"},
        {"Echo.Int('3.5')", "'main.lua:12: bad argument #1 to 'Int' (number has no integer representation)'"},
        {"Echo.Int(0/0)", "'main.lua:12: bad argument #1 to 'Int' (number has no integer representation)'"},
        {"Echo.Int(1e300)", "'main.lua:12: bad argument #1 to 'Int' (number has no integer representation)'"},
        {"Echo.Float({})", "'main.lua:12: bad argument #1 to 'Float' (number expected, got table)'"},
        {"Echo.String(true)", "'main.lua:12: bad argument #1 to 'String' (string expected, got boolean)'"},
        {"Echo.Function(1)", "'main.lua:12: bad argument #1 to 'Function' (function expected, got number)'"},
        {"Echo.List('x')", "'main.lua:12: bad argument #1 to 'List' (table expected, got string)'"},
        {"Echo.Map({a = {}})", "'main.lua:12: bad argument #1 to 'Map' (table of strings expected)'"},
        {"Echo.Map({[1] = 'a'})", "'main.lua:12: bad argument #1 to 'Map' (table of strings expected)'"},
        {"Echo.Throw()", "'main.lua:12: Client with ID 5 doesn't exist.'"},
        {"Echo.Fail()", "'Script function failed.'"},
        // A text left pending by an earlier native is never raised by a later one.
        {"Echo.Leave() Echo.Fail()", "'Script function failed.'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.call), c.error) << c.call;
}

TEST_F(LuaVMTest, ArgumentGetters)
{
    const struct
    {
        const char* body;
        const char* result;
    } cases[] = {
        {"return Echo.Int(3)", "i3"},
        {"return Echo.Int(3.0)", "i3"},
        {"return Echo.Int('3')", "i3"},
        {"return Echo.Int(2^40 + 5)", "i5"},
        {"return Echo.Int(0xFFFFFFFF)", "i-1"},
        {"return Echo.UIntAsInt64(-1)", "i4294967295"},
        {"return Echo.UInt(-1)", "i4294967295"},
        {"return Echo.Float('2.5')", "n2.5"},
        {"return Echo.Float(1e300)", "ninf"},
        // Lua's getter of a boolean refuses nothing: a missing value reads as false.
        {"return Echo.Bool(nil)", "b0"},
        {"return Echo.Bool(0)", "b1"},
        {"return Echo.Bool()", "b0"},
        {"return Echo.Length(12)", "i2"},
        {"return Echo.Length('a\\0b')", "i3"},
        {"return Echo.Map({b = 'x', c = 2})", "'b=x;c=2;old=kept;'"},
        {"return Echo.Three()", "i3"},
        {"local a, b, c = Echo.Three() return c == nil and a == 2 and b == 3", "b1"},
        {"local t = Echo.Sequence() return #t == 2 and t[1] == 'a' and t[2] == 'b'", "b1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallText(c.body), c.result) << c.body;
}

TEST_F(LuaVMTest, ArgumentLists)
{
    const struct
    {
        const char* table;
        const char* values;
    } cases[] = {
        {"{1, nil, 3}", "i1 t1 i3 "},
        {"{[5] = true}", "t1 t1 t1 t1 b1 "},
        {"{a = 1}", ""},
        {"{}", ""},
        {"{[2.0] = 'x', [0] = 1, [-3] = 2}", "t1 'x' "},
    };
    for (const auto& c : cases)
    {
        Call(std::string("Echo.List(") + c.table + ")");
        std::string shown;
        for (const Argument& value : lastList)
            shown += Show(value) + " ";
        EXPECT_EQ(shown, c.values) << c.table;
    }
    // One key far beyond the entries ends at the value budget.
    Call("Echo.List({[1e12] = true})");
    EXPECT_EQ(lastList.size(), ScriptContext::MaxArgumentValues);
    EXPECT_EQ(log.Count("reading the rest as nil."), 1u);
}

TEST_F(LuaVMTest, ReadingValues)
{
    const struct
    {
        const char* value;
        const char* read;
    } cases[] = {
        {"nil", "t1"},
        {"true", "b1"},
        {"false", "b0"},
        {"42", "i42"},
        {"-0.5", "n-0.5"},
        {"'a\\0b'", "'a'"},
        {"{10, 20}", "{i1=i10,i2=i20,}"},
        {"{[true] = 1.5}", "{b1=n1.5,}"},
        {"{x = {y = 'z'}}", "{'x'={'y'='z',},}"},
    };
    for (const auto& c : cases)
    {
        Call(std::string("Echo.Value(") + c.value + ")");
        EXPECT_EQ(Show(lastValue), c.read) << c.value;
    }
    Call("Echo.Value(print)");
    EXPECT_EQ(Show(lastValue), "t1");
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Failed to read unsupported argument type 6."));
}

TEST_F(LuaVMTest, ReadsStopBelow32Levels)
{
    // A key and a value 33 levels below the argument.
    Call("local t = {[{}] = 'v'} for i = 1, 32 do t = {t} end Echo.Value(t)");
    const Argument* level = &lastValue;
    for (int depth = 0; depth < 32; ++depth)
    {
        ASSERT_EQ(level->type, ArgumentType::Table) << depth;
        level = &std::get<ScriptContext::Table>(level->value).values.at(0);
    }
    const auto& deepest = std::get<ScriptContext::Table>(level->value);
    EXPECT_EQ(Show(deepest.keys.at(0)), "t1");
    EXPECT_EQ(Show(deepest.values.at(0)), "t1");
    EXPECT_EQ(log.Count("[ScriptContext::Argument] Value is nested deeper than 32 levels, reading it as nil."), 2u);

    log.Clear();
    Call("local t = 'leaf' for i = 1, 32 do t = {t} end Echo.Value(t)");
    EXPECT_FALSE(log.Contains("nested deeper"));
}

TEST_F(LuaVMTest, SharedReferencesStopAtTheValueBudget)
{
    Call("local t = {} t.a = t t.b = t Echo.Value(t)");
    EXPECT_EQ(lastValue.type, ArgumentType::Table);
    EXPECT_EQ(log.Count("[ScriptContext::Argument] Value holds more than 1048576 values, reading the rest as nil."), 1u);
    // The values cut for their depth do not flood the log either.
    EXPECT_EQ(log.Count("nested deeper than 32 levels"), size_t{ScriptContext::MaxDepthWarningsPerRead});
}

TEST_F(LuaVMTest, SharedStringsStopAtTheTextBudget)
{
    // 100 references to one string of 1 MiB: the first 64 fill the budget.
    Call("local s = string.rep('x', 1 << 20) local t = {} for i = 1, 100 do t[i] = s end Echo.Value(t)");
    ASSERT_EQ(lastValue.type, ArgumentType::Table);
    const auto& table = std::get<ScriptContext::Table>(lastValue.value);
    size_t strings = 0;
    for (const Argument& value : table.values)
        strings += value.type == ArgumentType::String;
    EXPECT_EQ(strings, ScriptContext::MaxArgumentTextBytes >> 20);
    EXPECT_EQ(log.Count("[ScriptContext::Argument] Value holds more than 67108864 bytes of text, reading the rest as nil."),
              1u);
    EXPECT_FALSE(log.Contains("values, reading the rest as nil."));

    // Keys pay as well, and a list of event arguments shares one budget.
    log.Clear();
    Call("local s = string.rep('k', 40 << 20) Echo.List({{[s] = 1}, {[s] = 2}, {[s] = 3}})");
    ASSERT_EQ(lastList.size(), 2u);
    EXPECT_EQ(std::get<std::string>(std::get<ScriptContext::Table>(lastList[0].value).keys.at(0).value).size(),
              size_t{40} << 20);
    EXPECT_EQ(std::get<ScriptContext::Table>(lastList[1].value).keys.at(0).type, ArgumentType::Nil);
    EXPECT_EQ(log.Count("bytes of text, reading the rest as nil."), 1u);

    // Text up to the budget reads whole.
    log.Clear();
    Call("Echo.Value(string.rep('y', 64 * 1024 * 1024))");
    EXPECT_EQ(lastValue.type, ArgumentType::String);
    EXPECT_FALSE(log.Contains("reading the rest as nil."));
}

TEST_F(LuaVMTest, RoundTripOfEveryArgumentType)
{
    ASSERT_TRUE(vm.LoadScript("echo.lua", "function echo(...) return ... end"));
    ArgumentList args{
        {ArgumentType::Unsupported, int64_t{0}},
        Nil(),
        Int(INT64_MIN),
        Num(0.1),
        {ArgumentType::Boolean, int64_t{2}},
        TableOf({Str("k"), Int(2)}, {Str("v"), TableOf({Bool(false)}, {Num(2.5)})}),
        ArrayOf({{0, Str("first")}, {5, Int(6)}}),
        Str(std::string("cut\0off", 7)),
        {static_cast<ArgumentType>(9), int64_t{0}},
    };
    ArgumentList results;
    ASSERT_TRUE(vm.CallFunctionByName("echo", args, &results));
    ASSERT_EQ(results.size(), args.size());
    const char* expected[] = {
        "t1", "t1", "i-9223372036854775808", "n0.1", "b1", "{'k'='v',i2={b0=n2.5,},}", "{i1='first',i6=i6,}",
        "'cut'", "t1",
    };
    for (size_t i = 0; i < args.size(); ++i)
    {
        if (results[i].type == ArgumentType::Table)
        {
            // Lua orders table pairs its own way: compare as sets.
            auto pairs = std::get<ScriptContext::Table>(results[i].value);
            std::string a = Show(results[i]);
            std::swap(pairs.keys[0], pairs.keys[1]);
            std::swap(pairs.values[0], pairs.values[1]);
            std::string b = Show({ArgumentType::Table, pairs});
            EXPECT_TRUE(a == expected[i] || b == expected[i]) << a;
        }
        else
            EXPECT_EQ(Show(results[i]), expected[i]) << i;
    }
    EXPECT_EQ(log.Count("[ScriptContext::Argument] Push - unsupported argument type: 0"), 1u);
    EXPECT_EQ(log.Count("[ScriptContext::Argument] Push - unsupported argument type: 9"), 1u);
}

TEST_F(LuaVMTest, PushingValues)
{
    ASSERT_TRUE(vm.LoadScript("check.lua", R"(
        function sparse(t) return t[1] == 'a' and t[6] == 'b' and t[2] == nil end
        function pairsOf(t) local n = 0 for k, v in pairs(t) do n = n + 1 end return n end
        function count(...) return select('#', ...) end
    )"));
    ArgumentList results;
    ASSERT_TRUE(vm.CallFunctionByName("sparse", {ArrayOf({{0, Str("a")}, {5, Str("b")}})}, &results));
    EXPECT_EQ(Show(results.at(0)), "b1");

    // Three keys and two values push two pairs; nil and NaN keys are skipped.
    results.clear();
    ASSERT_TRUE(vm.CallFunctionByName(
        "pairsOf", {TableOf({Str("a"), Str("b"), Str("c")}, {Int(1), Int(2)})}, &results));
    EXPECT_EQ(Show(results.at(0)), "i2");
    results.clear();
    ASSERT_TRUE(vm.CallFunctionByName(
        "pairsOf", {TableOf({Nil(), Num(NAN), Str("ok"), {ArgumentType::Unsupported, int64_t{0}}},
                            {Int(1), Int(2), Int(3), Int(4)})},
        &results));
    EXPECT_EQ(Show(results.at(0)), "i1");
    EXPECT_EQ(log.Count("[ScriptContext::Argument] Skipping a table pair whose key is nil or NaN."), 3u);

    // Many arguments grow the stack first.
    ArgumentList many(100000, Int(7));
    results.clear();
    ASSERT_TRUE(vm.CallFunctionByName("count", many, &results));
    EXPECT_EQ(Show(results.at(0)), "i100000");
    EXPECT_EQ(lua_gettop(vm.GetState()), 0);
}

TEST_F(LuaVMTest, TooManyArgumentsAreRefused)
{
    ASSERT_TRUE(vm.LoadScript("check.lua", "function count(...) return select('#', ...) end"));
    ArgumentList huge(2000000, Nil());
    EXPECT_FALSE(vm.CallFunctionByName("count", huge, nullptr));
    EXPECT_TRUE(log.Contains("[LuaVM] Not enough Lua stack space"));
    EXPECT_EQ(lua_gettop(vm.GetState()), 0);
}

TEST_F(LuaVMTest, SimplePushes)
{
    lua_State* L = vm.GetState();
    vm.PushUInt64(uint64_t{1} << 63);
    EXPECT_EQ(lua_tointeger(L, -1), INT64_MIN);
    vm.PushUInt(4000000000u);
    EXPECT_EQ(lua_tointeger(L, -1), 4000000000LL);
    vm.PushString(static_cast<const char*>(nullptr));
    EXPECT_TRUE(lua_isnil(L, -1));
    vm.PushString(std::string("ab\0c", 4));
    EXPECT_EQ(std::string(lua_tostring(L, -1)), "ab");
    ArgumentList{}.Push(&vm);
    EXPECT_EQ(lua_gettop(L), 4);
    lua_settop(L, 0);
}

TEST_F(LuaVMTest, LoadingScripts)
{
    lua_State* L = vm.GetState();
    lua_pushinteger(L, 1);
    EXPECT_FALSE(vm.LoadScript("bad.lua", "x = = 1"));
    EXPECT_TRUE(log.Contains("[LuaVM] Error parsing script bad.lua in resource testres: bad.lua:1:"));
    EXPECT_FALSE(vm.LoadScript("boom.lua", "\n error('boom')"));
    EXPECT_TRUE(log.Contains("[LuaVM] Error loading script boom.lua in resource testres: boom.lua:2: boom"));
    EXPECT_TRUE(log.Contains("stack traceback:"));
    EXPECT_FALSE(vm.LoadScript("bin.lua", "\x1bLua"));
    EXPECT_TRUE(log.Contains("attempt to load a binary chunk"));
    // Without a usable traceback the error still arrives, only plainer.
    EXPECT_FALSE(vm.LoadScript("plain.lua", "debug = 5 error({})"));
    EXPECT_TRUE(log.Contains("[LuaVM] Error loading script plain.lua in resource testres: unknown error"));
    EXPECT_EQ(lua_gettop(L), 1);
    lua_settop(L, 0);
}

TEST_F(LuaVMTest, CallingFunctions)
{
    lua_State* L = vm.GetState();
    ASSERT_TRUE(vm.LoadScript("f.lua", R"(
        function fails() error('nope') end
        setmetatable(_G, {__index = function(_, name) if name == 'trap' then error('trapped') end end})
    )"));
    ArgumentList results{Str("kept")};
    EXPECT_FALSE(vm.CallFunctionByName("missing", {}, &results));
    EXPECT_FALSE(log.Contains("missing"));
    EXPECT_FALSE(vm.CallFunctionByName("fails", {}, &results));
    EXPECT_TRUE(log.Contains("[LuaVM] Error in function fails of resource testres:\n\tf.lua:2: nope"));
    // A metamethod of the global table fails inside a protected lookup.
    EXPECT_FALSE(vm.CallFunctionByName("trap", {}, &results));
    EXPECT_TRUE(log.Contains("trapped"));
    EXPECT_EQ(results.size(), 1u);

    Call("Echo.Function(function(a, b) result = a + b end)");
    ASSERT_TRUE(vm.PushFunction(lastHandle));
    vm.PushInt(2);
    vm.PushInt(3);
    EXPECT_TRUE(vm.CallFunction(2, 0));
    EXPECT_EQ(CallText("return result"), "i5");

    Call("Echo.Function(function() error('inside') end)");
    ASSERT_TRUE(vm.PushFunction(lastHandle));
    EXPECT_FALSE(vm.CallFunction(0, 0));
    EXPECT_TRUE(log.Contains("[LuaVM] Failed to call function in resource testres:\n\tmain.lua:1: inside"));
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaVMTest, MessageHandlerIsTheTracebackFoundAtTheTimeOfTheCall)
{
    const struct
    {
        const char* setup;
        const char* expected;
    } cases[] = {
        {"debug.traceback = function(m) return 'mine: ' .. m end", "\tmine: f.lua:1: nope"},
        {"debug = setmetatable({}, {__index = function() return function(m) return 'meta: ' .. m end end})",
         "\tmeta: f.lua:1: nope"},
        {"setmetatable(_G, {__index = function(_, k) if k == 'debug' then return {traceback = function(m) "
         "return 'global: ' .. m end} end end}) debug = nil",
         "\tglobal: f.lua:1: nope"},
        {"debug = {traceback = 5}", "\tf.lua:1: nope"},
        {"debug = nil", "\tf.lua:1: nope"},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.setup);
        LuaVM fresh(nullptr);
        fresh.SetResourceName("testres");
        ASSERT_TRUE(fresh.LoadScript("f.lua", "function fails() error('nope') end"));
        ASSERT_TRUE(fresh.LoadScript("setup.lua", entry.setup));
        log.Clear();
        EXPECT_FALSE(fresh.CallFunctionByName("fails", {}, nullptr));
        EXPECT_TRUE(log.Contains(std::string("[LuaVM] Error in function fails of resource testres:\n") +
                                 entry.expected));
        EXPECT_EQ(lua_gettop(fresh.GetState()), 0);
    }
}

TEST_F(LuaVMTest, FunctionHandlesBelongToTheirEngine)
{
    Call("Echo.Function(function() end)");
    ScriptFunctionPtr handle = lastHandle;
    lastHandle.reset();

    LuaVM other(nullptr);
    EXPECT_FALSE(other.PushFunction(handle));
    EXPECT_EQ(lua_gettop(other.GetState()), 0);
    EXPECT_FALSE(vm.PushFunction(nullptr));
    EXPECT_FALSE(vm.PushFunction(std::make_shared<ScriptFunctionHandle>()));
    EXPECT_TRUE(vm.PushFunction(handle));
    lua_settop(vm.GetState(), 0);
}

TEST_F(LuaVMTest, HandlesAreReleasedOnTheTick)
{
    ASSERT_TRUE(vm.LoadScript("weak.lua", "weak = setmetatable({}, {__mode = 'v'})"));
    Call("local f = function() end weak[1] = f Echo.Function(f)");
    std::thread([handle = std::move(lastHandle)]() mutable { handle.reset(); }).join();
    Call("collectgarbage()");
    EXPECT_EQ(CallText("return weak[1] ~= nil"), "b1");
    vm.Tick();
    Call("collectgarbage()");
    EXPECT_EQ(CallText("return weak[1] == nil"), "b1");
}

TEST(LuaVMLifetimeTest, HandleOutlivingItsEngineDoesNothing)
{
    ScriptFunctionPtr handle;
    {
        std::unique_ptr<ScriptVM> vm = CreateScriptVM(ScriptType::Lua, nullptr);
        vm->RegisterNatives();
        ASSERT_TRUE(vm->LoadScript("main.lua", "Echo.Function(function() end)"));
        handle = lastHandle;
        lastHandle.reset();
    }
    std::thread([&handle] { handle.reset(); }).join();
}

TEST_F(LuaVMTest, Sandbox)
{
    const char* absent[] = {
        "coroutine", "require", "package", "dofile", "loadfile", "os.execute", "os.exit", "os.remove",
        "os.rename", "os.setlocale", "os.tmpname", "os.getenv", "debug.sethook", "debug.gethook",
        "debug.getregistry", "debug.setmetatable", "debug.setlocal", "debug.setupvalue", "debug.setuservalue",
        "debug.upvalueid", "debug.upvaluejoin", "io.popen", "io.stdin", "io.read", "io.input", "debug.debug",
    };
    for (const char* name : absent)
        EXPECT_EQ(CallText(std::string("return ") + name + " == nil"), "b1") << name;
    const char* present[] = {
        "load", "print", "collectgarbage", "pcall", "setmetatable", "io.open", "io.lines", "io.write", "os.time",
        "os.clock", "os.date", "os.difftime", "debug.traceback", "debug.getinfo", "string.format", "table.concat",
        "math.floor", "utf8.char",
    };
    for (const char* name : present)
        EXPECT_EQ(CallText(std::string("return type(") + name + ") == 'function'"), "b1") << name;
    EXPECT_EQ(CallText("return select(2, pcall(function() os.execute('true') end))"),
              "'main.lua:1: attempt to call a nil value (field 'execute')'");
    EXPECT_EQ(CallText("local f = io.open('/dev/null') local ok = f ~= nil f:close() return ok"), "b1");
    // Without a file name io.lines would read the console's input.
    EXPECT_EQ(CallText("return select(2, pcall(io.lines))"),
              "'bad argument #1 to 'io.lines' (string expected, got no value)'");
    EXPECT_EQ(CallText("local n = 0 for line in io.lines('/dev/null') do n = n + 1 end return n"), "i0");
}

TEST_F(LuaVMTest, ScriptsOpenNoFileThatIsTheConsoleOrWaitsForAWriter)
{
    // The console's input is a pipe here, as under the test harness.
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    int savedInput = dup(STDIN_FILENO);
    dup2(console[0], STDIN_FILENO);
    // A FIFO without a writer would block the open itself for good; the test
    // holds both of its ends, so that an engine that lets scripts open it
    // fails here instead of hanging.
    std::string fifo = ::testing::TempDir() + "luavm-fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fifoHolder = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifoHolder, 0);
    const std::string refused[] = {"/dev/stdin", "/proc/self/fd/0", "/dev/tty", fifo};
    for (const std::string& path : refused)
    {
        EXPECT_EQ(CallText("return (select(2, io.open([[" + path + "]])))"), "'" + path + ": Operation not permitted'");
        EXPECT_EQ(CallText("return select(2, pcall(io.lines, [[" + path + "]]))"),
                  "'cannot open file '" + path + "' (Operation not permitted)'");
        EXPECT_EQ(CallText("return select(2, pcall(io.output, [[" + path + "]]))"),
                  "'cannot open file '" + path + "' (Operation not permitted)'");
    }
    std::remove(fifo.c_str());
    dup2(savedInput, STDIN_FILENO);
    for (int fd : {savedInput, console[0], console[1], fifoHolder})
        close(fd);
    EXPECT_EQ(CallText("local f = io.open('/dev/urandom') local n = #f:read(8) f:close() return n"), "i8");
    EXPECT_EQ(CallText("return (select(2, io.open('/nonexistent/file')))"),
              "'/nonexistent/file: No such file or directory'");
}

TEST_F(LuaVMTest, WarningsGoToTheLog)
{
    Call("warn('one ', 'piece') warn('@off') warn('hidden') warn('@on') "
         "setmetatable({}, {__gc = function() error('boom', 0) end}) collectgarbage()");
    EXPECT_TRUE(log.Contains("[LuaVM] Lua warning in resource testres: one piece")) << log.Text();
    EXPECT_TRUE(log.Contains("[LuaVM] Lua warning in resource testres: error in __gc (boom)"));
    EXPECT_FALSE(log.Contains("hidden"));
}

TEST_F(LuaVMTest, LoadCompilesTextOnly)
{
    // Lua does not verify bytecode: a crafted binary chunk crashes the process.
    const std::string dumped = "local chunk = string.dump(function() return 1 end)\n";
    const char* binaryLoads[] = {
        "load(chunk)",
        "load(chunk, 'c', 'b')",
        "load(chunk, 'c', 'bt', {})",
        "load(function() local piece = chunk chunk = nil return piece end, 'c', 'b')",
    };
    for (const char* call : binaryLoads)
        EXPECT_EQ(CallText(dumped + "local f, err = " + call + " return tostring(f) .. ' ' .. err"),
                  "'nil attempt to load a binary chunk (mode is 't')'")
            << call;
    const std::pair<const char*, const char*> textLoads[] = {
        {"load('return 6 * 7')()", "i42"},
        {"load('return x', 'c', 'b', {x = 5})()", "i5"},
        {"load('return x', 'c', nil, {x = 6})()", "i6"},
        {"select(2, pcall(load('error(\\'at\\')', '=named')))", "'named:1: at'"},
    };
    for (const auto& [call, expected] : textLoads)
        EXPECT_EQ(CallText(std::string("return ") + call), expected) << call;
}

TEST_F(LuaVMTest, MemoryUsageAndUnknownThreads)
{
    EXPECT_GT(vm.GetMemoryUsage(), 0);
    EXPECT_FALSE(vm.IsThreadAlive(0));
    vm.KillThread(12345);
}
