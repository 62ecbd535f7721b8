// The Squirrel engine with a real machine: natives and their argument errors,
// value conversion both ways, loading and calling, function handles, output
// and errors in the log, and the loaders that scripts may not use.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "script/ScriptFactory.h"
#include "script/SquirrelVMTestSupport.h"

using namespace ScriptTest;
using ScriptContext::ArgumentList;

namespace
{
// What the test natives last read, for the test to look at.
Argument lastValue;
ArgumentList lastList;
ScriptFunctionPtr lastHandle;
std::map<std::string, std::string> lastMap;
void* lastState = nullptr;

template <typename Body>
int32_t WithEngine(void* state, Body body)
{
    lastState = state;
    ScriptVM* vm = GetScriptVM(state);
    return vm ? body(*vm) : 0;
}

int32_t SqInt(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        int32_t value = 0;
        if (!vm.GetInt(1, value))
            return -1;
        vm.PushInt(value);
        return 1;
    });
}

int32_t SqUInt(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        uint32_t value = 0;
        if (!vm.GetUInt(1, value))
            return -1;
        vm.PushInt64(value);
        return 1;
    });
}

int32_t SqFloat(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        float value = 0;
        if (!vm.GetFloat(1, value))
            return -1;
        vm.PushFloat(value);
        return 1;
    });
}

int32_t SqBool(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        bool value = false;
        if (!vm.GetBool(1, value))
            return -1;
        vm.PushBool(value);
        return 1;
    });
}

int32_t SqString(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        std::string text;
        if (!vm.GetString(1, text))
            return -1;
        vm.PushInt(static_cast<int32_t>(text.size()));
        return 1;
    });
}

int32_t SqMap(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        lastMap = {{"old", "kept"}};
        return vm.GetStringMap(1, lastMap) ? 0 : -1;
    });
}

int32_t SqList(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        lastList.clear();
        return lastList.Read(&vm, 1) ? 0 : -1;
    });
}

int32_t SqValue(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        lastValue.Read(&vm, 1, 0);
        return 0;
    });
}

// Gives back the value it was last handed by the test.
int32_t SqGive(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) { return vm.PushArgument(lastValue) ? 1 : 0; });
}

int32_t SqFunction(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) { return vm.GetFunction(1, lastHandle) ? 0 : -1; });
}

int32_t SqThrow(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        vm.ThrowError("Client with ID 5 doesn't exist.");
        return -1;
    });
}

int32_t SqFail(void* state)
{
    return WithEngine(state, [](ScriptVM&) { return -1; });
}

// Leaves an error behind and succeeds.
int32_t SqLeave(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        vm.ThrowError("stale text");
        return 0;
    });
}

// Counts a result it never pushed.
int32_t SqNothing(void* state)
{
    return WithEngine(state, [](ScriptVM&) { return 1; });
}

int32_t SqSequence(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        vm.NewArray();
        vm.PushString("a");
        vm.SetIndex(1);
        vm.PushString("b");
        vm.SetIndex(2);
        return 1;
    });
}

int32_t SqPushes(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        vm.NewArray();
        vm.PushUInt(4000000000u);
        vm.SetIndex(1);
        vm.PushUInt64(UINT64_MAX);
        vm.SetIndex(2);
        vm.PushString(static_cast<const char*>(nullptr));
        vm.SetIndex(3);
        vm.PushString(std::string("a\0b", 3));
        vm.SetIndex(4);
        vm.PushInt64(-5);
        vm.SetIndex(5);
        return 1;
    });
}

// Texts that SqTest.Text pushes by their address, as natives push fixed texts;
// the test rewrites them in place.
char texts[12][16];

int32_t SqText(void* state)
{
    return WithEngine(state, [](ScriptVM& vm) {
        int32_t index = 0;
        if (!vm.GetInt(1, index) || index < 0 || index >= 12)
            return -1;
        vm.PushString(static_cast<const char*>(texts[index]));
        return 1;
    });
}

const NativeFunction sqTestNatives[] = {
    {"SqTest", "Int", SqInt},           {"SqTest", "UInt", SqUInt},         {"SqTest", "Float", SqFloat},
    {"SqTest", "Bool", SqBool},         {"SqTest", "String", SqString},     {"SqTest", "Map", SqMap},
    {"SqTest", "List", SqList},         {"SqTest", "Value", SqValue},       {"SqTest", "Give", SqGive},
    {"SqTest", "Function", SqFunction}, {"SqTest", "Throw", SqThrow},       {"SqTest", "Fail", SqFail},
    {"SqTest", "Leave", SqLeave},       {"SqTest", "Nothing", SqNothing},   {"SqTest", "Sequence", SqSequence},
    {"SqTest", "Pushes", SqPushes},     {"SqTest", "Text", SqText},
};
}

TEST_F(SquirrelVMTest, EngineFactsAndTheFactory)
{
    EXPECT_EQ(vm.GetType(), 1);
    EXPECT_TRUE(vm.SupportsArrays());
    EXPECT_FALSE(vm.SupportsMultipleReturns());
    Run("big <- array(100000, \"some text\");");
    EXPECT_EQ(vm.GetMemoryUsage(), 0);
    std::unique_ptr<ScriptVM> made = CreateScriptVM(1, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), 1);
    EXPECT_EQ(FindScriptVM(vm.GetState()), &vm);
}

TEST_F(SquirrelVMTest, NamespacesAreTablesOfNativeClosures)
{
    for (const char* space : {"Chat", "Console", "Events", "JSON", "Player", "Resource", "Server", "System", "Thread"})
        EXPECT_EQ(CallText(std::string("return type(::") + space + ");"), "'table'") << space;
    EXPECT_EQ(CallText("return type(Thread.Create) + \" \" + Thread.len();"), "'function 5'");
    EXPECT_EQ(CallText("return SqTest.Int(7);"), "i7");
}

TEST_F(SquirrelVMTest, ArgumentErrorTexts)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Thread.Kill(\"x\")", "'Expected an integer value'"},
        {"SqTest.Int()", "'Expected an integer value'"},
        {"SqTest.Int(null)", "'Expected an integer value'"},
        {"SqTest.Float(\"1\")", "'Expected an float value'"},
        {"SqTest.Bool(1)", "'Expected an bool value'"},
        {"SqTest.String(5)", "'Expected an string value'"},
        {"SqTest.Function(print)", "'Expected an function value'"},
        {"SqTest.Function({})", "'Expected an function value'"},
        {"SqTest.Map([])", "'Expected a table'"},
        {"SqTest.Map({a = 1})", "'Expected string keys and values'"},
        {"SqTest.Map({[1] = \"a\"})", "'Expected string keys and values'"},
        {"SqTest.List({})", "'Expected an array value'"},
        {"SqTest.Throw()", "'Client with ID 5 doesn\\'t exist.'"},
        {"SqTest.Fail()", "'Script function failed.'"},
    };
    for (const auto& [call, error] : cases)
    {
        std::string text = ErrorOf(call);
        // Show() does not escape quotes; compare without the escape.
        std::string expected = error;
        if (auto at = expected.find("\\'"); at != std::string::npos)
            expected.erase(at, 1);
        EXPECT_EQ(text, expected) << call;
    }
    // A stale error is never raised by a later native that fails without one.
    EXPECT_EQ(ErrorOf("SqTest.Leave(); SqTest.Fail()"), "'Script function failed.'");
    EXPECT_EQ(ErrorOf("SqTest.Leave()"), "'no error'");
}

TEST_F(SquirrelVMTest, ArgumentGetters)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SqTest.Int(true)", "i1"},
        {"SqTest.Int(false)", "i0"},
        {"SqTest.Int(2.9)", "i2"},
        {"SqTest.Int(-2.9)", "i-2"},
        {"SqTest.Int(0x100000005)", "i5"},
        {"SqTest.Int(1e30)", "i-1"},
        {"SqTest.UInt(-1)", "i4294967295"},
        {"SqTest.Float(3)", "n3"},
        {"SqTest.Float(0.5)", "n0.5"},
        {"SqTest.Bool(true)", "b1"},
        {"SqTest.String(\"a\\x00b\")", "i1"},
        {"SqTest.Nothing(1, 2)", "t1"},
        {"SqTest.Sequence()", "[a b]"},
    };
    for (const auto& [call, expected] : cases)
    {
        std::string shown = CallText(std::string("local r = ") + call +
                                     "; if (typeof r == \"array\") return \"[\" + r.reduce(@(a, b) a + \" \" + b) "
                                     "+ \"]\"; return r;");
        if (shown.starts_with('\''))
            shown = shown.substr(1, shown.size() - 2);
        EXPECT_EQ(shown, expected) << call;
    }
    Call("SqTest.Map({b = \"2\", a = \"1\"})");
    EXPECT_EQ(lastMap, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"old", "kept"}}));
    // A refused map leaves the out value as it was.
    ErrorOf("SqTest.Map({a = \"1\", b = 2})");
    EXPECT_EQ(lastMap, (std::map<std::string, std::string>{{"old", "kept"}}));
}

TEST_F(SquirrelVMTest, ReadingValues)
{
    const std::pair<const char*, const char*> cases[] = {
        {"null", "t1"},
        {"true", "b1"},
        {"-7", "i-7"},
        {"0.25", "n0.25"},
        {"\"a\\x00b\"", "'a'"},
        {"[10, 20]", "[0:i10,1:i20,]"},
        {"{k = \"v\"}", "{'k'='v',}"},
        {"{[1] = true}", "{i1=b1,}"},
        {"[[1], {}]", "[0:[0:i1,],1:{},]"},
        {"function() {}", "t1"},
        {"print", "t1"},
        {"class {}", "t1"},
    };
    for (const auto& [expression, expected] : cases)
    {
        Call(std::string("SqTest.Value(") + expression + ");");
        EXPECT_EQ(Show(lastValue), expected) << expression;
    }
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Failed to read unsupported argument type 134217984."));

    Call("SqTest.List([10, \"x\", [1]]);");
    ASSERT_EQ(lastList.size(), 3u);
    EXPECT_EQ(Show(lastList[0]) + Show(lastList[1]) + Show(lastList[2]), "i10'x'[0:i1,]");
}

TEST_F(SquirrelVMTest, ReadsStopBelow32LevelsAndAtTheValueBudget)
{
    Call("local v = 1; for (local i = 0; i < 33; ++i) v = [v]; SqTest.Value(v);");
    const Argument* inner = &lastValue;
    int depth = 0;
    while (inner->type == ArgumentType::Array)
    {
        inner = &std::get<ScriptContext::Array>(inner->value).at(0);
        ++depth;
    }
    EXPECT_EQ(depth, 33);
    EXPECT_EQ(inner->type, ArgumentType::Nil);
    EXPECT_EQ(log.Count("Value is nested deeper than 32 levels, reading it as nil."), 1u);

    log.Clear();
    Call("local v = 1; for (local i = 0; i < 32; ++i) v = [v]; SqTest.Value(v);");
    EXPECT_FALSE(log.Contains("nested deeper")) << log.Text();

    // A table holding itself twice would expand to 2^32 values.
    log.Clear();
    Call("local t = {}; t.a <- t; t.b <- t; SqTest.Value(t);");
    EXPECT_TRUE(log.Contains("reading the rest as nil")) << log.Text();
}

TEST_F(SquirrelVMTest, PushingValues)
{
    const std::pair<Argument, const char*> cases[] = {
        {Num(16777217), "16777216 float"},
        {Int(-9), "-9 integer"},
        {Bool(true), "true bool"},
        {Nil(), "null null"},
        {Argument{ArgumentType::Unsupported, int64_t{0}}, "null null"},
        {Str(std::string("a\0b", 3)), "3 string"},
        {TableOf({Int(1), Int(2), Int(3)}, {Str("a"), Str("b"), Str("c")}), "a,b,c array"},
        {TableOf({Int(2), Int(1)}, {Str("b"), Str("a")}), "a,b table"},
        {TableOf({}, {}), "0 table"},
        {TableOf({Str("k"), Int(3)}, {Int(1)}), "1 table"},
        {TableOf({Nil(), Str("x"), Num(NAN)}, {Int(1), Int(2), Int(3)}), "1 table"},
        {ArrayOf({{0, Str("a")}, {1, Str("b")}}), "a,b array"},
        {ArrayOf({{0, Str("a")}, {5, Str("f")}, {-1, Str("z")}}), "a,null,null array"},
    };
    for (const auto& [value, expected] : cases)
    {
        lastValue = value;
        std::string shown = CallText(R"(
            local v = SqTest.Give();
            local t = typeof v;
            local s = "";
            if (t == "array") s = v.map(@(e) e == null ? "null" : e).reduce(@(a, b) a + "," + b);
            else if (t == "table" && v.len() == 2) s = v[1] + "," + v[2];
            else if (t == "table") s = v.len().tostring();
            else if (t == "string") s = v.len().tostring();
            else if (t == "float") s = format("%.0f", v);
            else s = v == null ? "null" : v.tostring();
            return s + " " + t;)");
        EXPECT_EQ(shown, "'" + std::string(expected) + "'") << Show(value);
    }
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Push - unsupported argument type: 0"));
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Skipping a table pair whose key is null or NaN."));
    EXPECT_TRUE(log.Contains("Skipped 2 array entries whose index lies beyond the array's 3 entries."));
    EXPECT_EQ(CallText(R"(local r = SqTest.Pushes(); return r[0] + " " + r[1] + " " + (r[2] == null) + " " +
                          r[3].len() + " " + r[4];)"),
              "'4000000000 -1 true 3 -5'");
}

TEST_F(SquirrelVMTest, TextsPushedFromOneAddressAreWhatTheAddressHoldsNow)
{
    auto write = [](int count, const char* stem) {
        for (int index = 0; index < count; ++index)
            std::snprintf(texts[index], sizeof texts[index], "%s%d", stem, index);
    };
    auto pushed = [&](int count) {
        return CallText("local s = \"\"; for (local i = 0; i < " + std::to_string(count) +
                        "; ++i) s += SqTest.Text(i) + \",\"; return s;");
    };
    auto expected = [](int count) {
        std::string text = "'";
        for (int index = 0; index < count; ++index)
            text += std::string(texts[index]) + ",";
        return text + "'";
    };
    // A few texts pushed again and again, rewritten in place in between.
    for (const char* stem : {"text ", "text ", "other ", "o", "text "})
    {
        write(2, stem);
        EXPECT_EQ(pushed(2), expected(2)) << stem;
    }
    // More addresses than the engine keeps strings for.
    for (const char* stem : {"many ", "many ", "more "})
    {
        write(12, stem);
        EXPECT_EQ(pushed(12), expected(12)) << stem;
    }
    // The strings are Squirrel's own: equal texts are equal keys.
    std::snprintf(texts[0], sizeof texts[0], "key");
    EXPECT_EQ(CallText("local t = { key = 1 }; return t[SqTest.Text(0)] + (SqTest.Text(0) == \"key\" ? 1 : 0);"), "i2");
}

TEST_F(SquirrelVMTest, ManyAndDeepValuesFitOnTheStack)
{
    // Far more arguments than the machine's first 1024 slots.
    ArgumentList args;
    for (int i = 0; i < 5000; ++i)
        args.push_back(Int(i));
    Run("function count(...) { return vargv.len() + vargv[4999]; }");
    ArgumentList results;
    ASSERT_TRUE(vm.CallFunctionByName("count", args, &results)) << log.Text();
    EXPECT_EQ(Show(results.at(0)), "i9999");

    Argument deep = Int(1);
    for (int i = 0; i < 32; ++i)
        deep = TableOf({Str("k")}, {deep});
    Run("function any(...) { return vargv.len(); }");
    ASSERT_TRUE(vm.CallFunctionByName("any", {deep, deep}, nullptr)) << log.Text();

    // Beyond what any stack may hold, the call is refused with a log line
    // and the stack is left as it was.
    SQInteger top = sq_gettop(vm.GetState());
    args.resize(SquirrelVM::MaxStackSlots + 1, Int(1));
    EXPECT_FALSE(vm.CallFunctionByName("count", args, &results));
    EXPECT_TRUE(log.Contains("Not enough Squirrel stack space")) << log.Text();
    EXPECT_EQ(sq_gettop(vm.GetState()), top);
}

TEST_F(SquirrelVMTest, LoadingScriptsLogsErrorsWithTheirStack)
{
    EXPECT_FALSE(vm.LoadScript("bad.nut", "local x = ;"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: @bad.nut line = (1) column = (11) : error expression expected"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error parsing script bad.nut in resource testres: expression expected"));

    log.Clear();
    EXPECT_FALSE(vm.LoadScript("fails.nut", "function inner(v) { local w = v; throw \"boom\"; }\ninner(41);"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: AN ERROR HAS OCCURED [boom]")) << log.Text();
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: CALLSTACK"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: *FUNCTION [inner()] @fails.nut line [1]"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error: [v] 41"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error loading script fails.nut in resource testres: boom"));
    EXPECT_EQ(sq_gettop(vm.GetState()), 0);

    EXPECT_TRUE(vm.LoadScript("good.nut", "loaded <- 1;"));
    EXPECT_EQ(sq_gettop(vm.GetState()), 0);
}

TEST_F(SquirrelVMTest, PrintIsLoggedAndCutAt2047Characters)
{
    Run("print(\"hello\"); local s = \"\"; for (local i = 0; i < 3000; ++i) s += \"x\"; print(s);");
    EXPECT_TRUE(log.Contains("[SquirrelVM] Print: hello\n"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Print: " + std::string(2047, 'x') + "\n")) << "not cut";
    EXPECT_FALSE(log.Contains(std::string(2048, 'x')));
}

TEST_F(SquirrelVMTest, CallingFunctionsByName)
{
    Run(R"(
        function pair(a, b) { return [a, b]; }
        function nothing() {}
        function fails() { throw "bad call"; }
        notAFunction <- 5;
    )");
    ArgumentList results;
    ASSERT_TRUE(vm.CallFunctionByName("pair", {Int(1), Str("x")}, &results));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Show(results[0]), "[0:i1,1:'x',]");
    results.clear();
    ASSERT_TRUE(vm.CallFunctionByName("nothing", {}, &results));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, ArgumentType::Nil);

    log.Clear();
    // Missing globals never fall back to the root table's built-ins.
    for (const char* missing : {"missing", "clear", "len", "rawset"})
        EXPECT_FALSE(vm.CallFunctionByName(missing, {}, nullptr)) << missing;
    EXPECT_EQ(log.Text(), "");

    // More names than the engine keeps strings for, called in turn.
    Run("function f0() { return 0; } function f1() { return 1; } function f2() { return 2; } "
        "function f3() { return 3; } function f4() { return 4; } function f5() { return 5; }");
    std::string called;
    for (int round = 0; round < 3; ++round)
        for (const char* name : {"f0", "f1", "f2", "f3", "f4", "f5", "f3"})
        {
            results.clear();
            ASSERT_TRUE(vm.CallFunctionByName(name, {}, &results)) << name;
            called += Show(results.at(0));
        }
    EXPECT_EQ(called, "i0i1i2i3i4i5i3i0i1i2i3i4i5i3i0i1i2i3i4i5i3");
    // A name is all its bytes.
    EXPECT_FALSE(vm.CallFunctionByName(std::string("f1\0x", 4), {}, nullptr));

    EXPECT_FALSE(vm.CallFunctionByName("fails", {}, nullptr));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error in function fails of resource testres:\n\tbad call"));
    EXPECT_FALSE(vm.CallFunctionByName("notAFunction", {}, nullptr));
    EXPECT_EQ(sq_gettop(vm.GetState()), 0);
}

TEST_F(SquirrelVMTest, FunctionHandlesCallAndPop)
{
    Run("got <- null; SqTest.Function(function(a) { got = a; return a * 2; });");
    ScriptFunctionPtr handle = lastHandle;
    HSQUIRRELVM v = vm.GetState();

    ASSERT_TRUE(vm.PushFunction(handle));
    vm.PushInt(21);
    ASSERT_TRUE(vm.CallFunction(1, 1));
    ASSERT_EQ(sq_gettop(v), 1);
    ScriptContext::Argument result;
    vm.GetArgument(-1, result, 0);
    EXPECT_EQ(Show(result), "i42");
    sq_settop(v, 0);

    ASSERT_TRUE(vm.PushFunction(handle));
    vm.PushInt(1);
    ASSERT_TRUE(vm.CallFunction(1, 0));
    EXPECT_EQ(sq_gettop(v), 0);

    // A call that cannot be made drops its function too.
    ASSERT_TRUE(vm.PushFunction(handle));
    vm.PushInt(1);
    vm.PushInt(2);
    vm.PopValues(3);
    EXPECT_EQ(sq_gettop(v), 0);

    ASSERT_TRUE(vm.PushFunction(handle));
    vm.PushString("text");
    EXPECT_FALSE(vm.CallFunction(1, 0));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Failed to call function in resource testres:\n\t")) << log.Text();
    EXPECT_EQ(sq_gettop(v), 0);

    // Another engine's handle and other kinds of handle are refused.
    SquirrelVM other(nullptr);
    other.RegisterNatives();
    EXPECT_FALSE(other.PushFunction(handle));
    EXPECT_FALSE(vm.PushFunction(nullptr));
    EXPECT_EQ(sq_gettop(other.GetState()), 0);
}

TEST_F(SquirrelVMTest, HandlesAreReleasedOnTheTick)
{
    // A weak reference reads as its object, or as null once that is gone. The
    // closure keeps its captured table alive, and only the handle keeps the closure.
    Run("weak <- null; { local kept = {}; weak = kept.weakref(); SqTest.Function(function() { return kept; }); }");
    std::thread([handle = std::move(lastHandle)]() mutable { handle.reset(); }).join();
    EXPECT_EQ(CallText("return weak != null;"), "b1");
    vm.Tick();
    EXPECT_EQ(CallText("return weak == null;"), "b1");
}

TEST(SquirrelVMLifetimeTest, HandleOutlivingItsEngineDoesNothing)
{
    ScriptFunctionPtr handle;
    void* state = nullptr;
    {
        std::unique_ptr<ScriptVM> vm = CreateScriptVM(1, nullptr);
        vm->RegisterNatives();
        ASSERT_TRUE(vm->LoadScript("main.nut", "SqTest.Function(function() {});"));
        handle = lastHandle;
        lastHandle.reset();
        state = static_cast<SquirrelVM*>(vm.get())->GetState();
    }
    EXPECT_EQ(FindScriptVM(state), nullptr);
    std::thread([&handle] { handle.reset(); }).join();
}

TEST_F(SquirrelVMTest, ScriptsLoadNoCompiledClosures)
{
    namespace fs = std::filesystem;
    fs::path folder = fs::temp_directory_path() / ("bwk-sq-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string text = (folder / "text.nut").string(), compiled = (folder / "compiled.cnut").string();
    {
        std::FILE* file = std::fopen(text.c_str(), "w");
        std::fputs("return 7;", file);
        std::fclose(file);
    }
    Run("writeclosuretofile(\"" + compiled + "\", compilestring(\"return 8;\"));");
    ASSERT_TRUE(fs::exists(compiled));

    EXPECT_EQ(CallText("return dofile(\"" + text + "\", true);"), "i7");
    EXPECT_EQ(CallText("return loadfile(\"" + text + "\")();"), "i7");
    EXPECT_EQ(ErrorOf("dofile(\"" + compiled + "\", true)"), "'cannot load a compiled script'");
    EXPECT_EQ(ErrorOf("loadfile(\"" + compiled + "\")"), "'cannot load a compiled script'");
    EXPECT_EQ(ErrorOf("loadfile(\"" + (folder / "none.nut").string() + "\")"), "'cannot open the file'");
    fs::remove_all(folder);

    // Machines the server does not know, and suspending its own, are not offered.
    EXPECT_EQ(CallText("return (\"newthread\" in getroottable()) || (\"suspend\" in getroottable());"), "b0");
    EXPECT_EQ(CallText("return typeof regexp + typeof system + typeof file + (\"blob\" in getroottable());"),
              "'classfunctionclassfalse'");
}
