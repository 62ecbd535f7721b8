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

#include "script/EchoNatives.h"
#include "script/ScriptFactory.h"
#include "script/SquirrelVMTestSupport.h"

using namespace ScriptTest;
using ScriptContext::ArgumentList;

TEST_F(SquirrelVMTest, EngineFactsAndTheFactory)
{
    EXPECT_EQ(vm.GetType(), 1);
    EXPECT_TRUE(vm.SupportsArrays());
    EXPECT_FALSE(vm.SupportsMultipleReturns());
    // A large array is held first, so the zero below is what the engine reports while scripts
    // really occupy memory, not the reading of an idle machine.
    Run("big <- array(100000, \"some text\");");
    EXPECT_EQ(vm.GetMemoryUsage(), 0);
    std::unique_ptr<ScriptVM> made = CreateScriptVM(1, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), 1);
}

TEST_F(SquirrelVMTest, NamespacesAreTablesOfNativeClosures)
{
    for (const char* space : {"Chat", "Console", "Events", "JSON", "Player", "Resource", "Server", "System", "Thread"})
        EXPECT_EQ(CallText(std::string("return type(::") + space + ");"), "'table'") << space;
    // Strings come back from Show() in single quotes, which is why the expected text carries them
    // inside the C++ literal. Thread.len() counts the slots of the table, so adding or removing a
    // Thread native changes the 5.
    EXPECT_EQ(CallText("return type(Thread.Create) + \" \" + Thread.len();"), "'function 5'");
    EXPECT_EQ(CallText("return Echo.Int(7);"), "i7");
}

TEST_F(SquirrelVMTest, ArgumentErrorTexts)
{
    // Each call is paired with the text a script can catch, so a change of wording here is a
    // change scripts can see. The rules are strict about type: Echo.Bool refuses the integer 1,
    // Echo.Float refuses a numeric string, and Echo.Function refuses print, since a native closure
    // does not pass as a script function.
    const std::pair<const char*, const char*> cases[] = {
        {"Thread.Kill(\"x\")", "'Expected an integer value'"},
        {"Echo.Int()", "'Expected an integer value'"},
        {"Echo.Int(null)", "'Expected an integer value'"},
        {"Echo.Float(\"1\")", "'Expected an float value'"},
        {"Echo.Bool(1)", "'Expected an bool value'"},
        {"Echo.String(5)", "'Expected an string value'"},
        {"Echo.Function(print)", "'Expected an function value'"},
        {"Echo.Function({})", "'Expected an function value'"},
        {"Echo.Map([])", "'Expected a table'"},
        {"Echo.Map({a = 1})", "'Expected string keys and values'"},
        {"Echo.Map({[1] = \"a\"})", "'Expected string keys and values'"},
        {"Echo.List({})", "'Expected an array value'"},
        {"Echo.Throw()", "'Client with ID 5 doesn\\'t exist.'"},
        {"Echo.Fail()", "'Script function failed.'"},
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
    EXPECT_EQ(ErrorOf("Echo.Leave(); Echo.Fail()"), "'Script function failed.'");
    // Echo.Leave() by itself completes normally, so ErrorOf() reaches its closing return. The
    // failure above therefore comes from Echo.Fail(), and it carries the general text rather than
    // anything left over.
    EXPECT_EQ(ErrorOf("Echo.Leave()"), "'no error'");
}

TEST_F(SquirrelVMTest, ArgumentGetters)
{
    // Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Integers keep their low 32
    // bits: 0x100000005 is 2^32 + 5 and reads as 5, while -1 read as unsigned becomes 4294967295.
    // A float far out of range, such as 1e30, gives -1. A string ends at its first zero byte, so
    // the three-byte text has length 1.
    const std::pair<const char*, const char*> cases[] = {
        {"Echo.Int(true)", "i1"},
        {"Echo.Int(false)", "i0"},
        {"Echo.Int(2.9)", "i2"},
        {"Echo.Int(-2.9)", "i-2"},
        {"Echo.Int(0x100000005)", "i5"},
        {"Echo.Int(1e30)", "i-1"},
        {"Echo.UIntAsInt64(-1)", "i4294967295"},
        {"Echo.UInt(-1)", "i4294967295"},
        {"Echo.Float(3)", "n3"},
        {"Echo.Float(0.5)", "n0.5"},
        {"Echo.Bool(true)", "b1"},
        {"Echo.Length(\"a\\x00b\")", "i1"},
        {"Echo.Nothing(1, 2)", "t1"},
        {"Echo.Sequence()", "[a b]"},
        // Values set into an array are appended, whatever their position.
        {"Echo.Sequence(7)", "[a b]"},
    };
    for (const auto& [call, expected] : cases)
    {
        // The wrapper joins an array into one string inside the script, so the two elements a and
        // b come back as [a b] instead of Show()'s indexed form. Other results are returned
        // untouched.
        std::string shown = CallText(std::string("local r = ") + call +
                                     "; if (typeof r == \"array\") return \"[\" + r.reduce(@(a, b) a + \" \" + b) "
                                     "+ \"]\"; return r;");
        // The joined array arrives as a string and so in Show()'s quotes. Cutting the first and
        // last character lets the table above list arrays and plain values alike, without quotes.
        if (shown.starts_with('\''))
            shown = shown.substr(1, shown.size() - 2);
        EXPECT_EQ(shown, expected) << call;
    }
    Call("Echo.Map({b = \"2\", a = \"1\"})");
    // The pair old/kept is not in the script's table: it was in the native's map before the read.
    // Reading a map therefore adds to what the caller passes and does not clear it first.
    EXPECT_EQ(lastMap, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"old", "kept"}}));
    // A refused map leaves the out value as it was.
    ErrorOf("Echo.Map({a = \"1\", b = 2})");
    // The entry for a was valid, yet it must not appear: one bad value discards the whole read
    // instead of leaving part of it behind. The a and b of the previous call are gone too, so the
    // native starts from a fresh map on each call.
    EXPECT_EQ(lastMap, (std::map<std::string, std::string>{{"old", "kept"}}));
}

TEST_F(SquirrelVMTest, ReadingValues)
{
    // Arrays keep Squirrel's zero-based positions, and table keys keep their type, so the integer
    // key 1 stays i1. Functions and classes have no counterpart here and read as nil, which Show()
    // prints as t1, the same as a real null.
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
        Call(std::string("Echo.Value(") + expression + ");");
        EXPECT_EQ(Show(lastValue), expected) << expression;
    }
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Failed to read unsupported argument type 134217984."));

    Call("Echo.List([10, \"x\", [1]]);");
    ASSERT_EQ(lastList.size(), 3u);
    EXPECT_EQ(Show(lastList[0]) + Show(lastList[1]) + Show(lastList[2]), "i10'x'[0:i1,]");
}

TEST_F(SquirrelVMTest, ReadsStopBelow32LevelsAndAtTheValueBudget)
{
    // The loop wraps the integer 33 times. The outermost array is level 0 and the innermost level
    // 32, which is still read; the integer inside it would be level 33 and becomes nil. The walk
    // below therefore counts 33 arrays and then meets a nil.
    Call("local v = 1; for (local i = 0; i < 33; ++i) v = [v]; Echo.Value(v);");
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
    // With one wrapper fewer the integer sits exactly at level 32, the last one allowed, so
    // nothing may be logged. Together with the case above this pins the limit from both sides.
    Call("local v = 1; for (local i = 0; i < 32; ++i) v = [v]; Echo.Value(v);");
    EXPECT_FALSE(log.Contains("nested deeper")) << log.Text();

    // A table holding itself twice would expand to 2^32 values.
    log.Clear();
    // The depth limit alone cannot stop this read, because the number of values doubles with every
    // level. The separate budget of values has to end it, and the script must still return
    // normally.
    Call("local t = {}; t.a <- t; t.b <- t; Echo.Value(t);");
    EXPECT_TRUE(log.Contains("reading the rest as nil")) << log.Text();
}

TEST_F(SquirrelVMTest, PushingValues)
{
    // 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so it arrives as 16777216. Integer
    // keys 1, 2, 3 in order make an array, but 2, 1 stay a table, and an empty table stays a
    // table. A key without a value is dropped. An array gets as many slots as it has entries: with
    // indexes 0, 5 and -1 that is three, so 5 and -1 fall outside and two slots stay null.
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
        // The script describes the value itself, so the check does not depend on reading it back.
        // A table of two entries is looked up by the keys 1 and 2; a new case with two other keys
        // would throw here. Strings are shown by length, which proves that the zero byte inside
        // "a\0b" survives the push.
        std::string shown = CallText(R"(
            local v = Echo.Give();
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
    // 4000000000 and 2147483648 exceed the signed 32-bit range and 1099511627776 is 2^40, so these
    // pushes must keep 64 bits. Squeezed into 32 signed bits, the first would turn into
    // -294967296.
    EXPECT_EQ(CallText(R"(local r = Echo.Edges(); return r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4] +
                          " " + (r[5] == null) + " " + r[6].len();)"),
              "'4000000000 1099511627776 -5 2147483648 -1 true 3'");
}

TEST_F(SquirrelVMTest, TextsPushedFromOneAddressAreWhatTheAddressHoldsNow)
{
    // Rewrites the shared buffers in place, so the addresses stay the same while the bytes behind
    // them change.
    auto write = [](int count, const char* stem) {
        for (int index = 0; index < count; ++index)
            std::snprintf(texts[index], sizeof texts[index], "%s%d", stem, index);
    };
    auto pushed = [&](int count) {
        return CallText("local s = \"\"; for (local i = 0; i < " + std::to_string(count) +
                        "; ++i) s += Echo.Text(i) + \",\"; return s;");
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
        // The stems cover unchanged bytes, a longer text, a much shorter one and a return to an
        // earlier one. Recognising a text by its address alone would hand the script the previous
        // round's string.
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
    // Squirrel finds string keys by identity of the interned string, so the lookup succeeds only
    // if the pushed text is the same object as the literal key. The lookup gives 1 and the
    // comparison adds 1.
    EXPECT_EQ(CallText("local t = { key = 1 }; return t[Echo.Text(0)] + (Echo.Text(0) == \"key\" ? 1 : 0);"), "i2");
}

TEST_F(SquirrelVMTest, ManyAndDeepValuesFitOnTheStack)
{
    // Far more arguments than the machine's first 1024 slots.
    ArgumentList args;
    for (int i = 0; i < 5000; ++i)
        args.push_back(Int(i));
    // The sum checks both the count and the last position: 5000 arguments plus the value 4999 at
    // index 4999 make 9999. Lost or shifted arguments would change it.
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
    // One argument more than MaxStackSlots, so no amount of growing can make the call fit.
    args.resize(SquirrelVM::MaxStackSlots + 1, Int(1));
    EXPECT_FALSE(vm.CallFunctionByName("count", args, &results));
    EXPECT_TRUE(log.Contains("Not enough Squirrel stack space")) << log.Text();
    EXPECT_EQ(sq_gettop(vm.GetState()), top);
}

TEST_F(SquirrelVMTest, LoadingScriptsLogsErrorsWithTheirStack)
{
    // The column is that of the semicolon, the eleventh character, where an expression was due.
    // The failure is logged twice: once with its position and once with the script and resource
    // names.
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
    // A failed load must leave nothing on the stack, or repeated failures would pile up values.
    EXPECT_EQ(sq_gettop(vm.GetState()), 0);

    EXPECT_TRUE(vm.LoadScript("good.nut", "loaded <- 1;"));
    EXPECT_EQ(sq_gettop(vm.GetState()), 0);
}

TEST_F(SquirrelVMTest, PrintIsLoggedAndCutAt2047Characters)
{
    Run("print(\"hello\"); local s = \"\"; for (local i = 0; i < 3000; ++i) s += \"x\"; print(s);");
    EXPECT_TRUE(log.Contains("[SquirrelVM] Print: hello\n"));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Print: " + std::string(2047, 'x') + "\n")) << "not cut";
    // This check is what proves the cut: the line above would also match an uncut text, since 3000
    // characters end in 2047 of them followed by the newline.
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
    // A Squirrel function without a return yields null, and it arrives as one nil result, not as
    // an empty list.
    EXPECT_EQ(results[0].type, ArgumentType::Nil);

    log.Clear();
    // Missing globals never fall back to the root table's built-ins.
    for (const char* missing : {"missing", "clear", "len", "rawset"})
        EXPECT_FALSE(vm.CallFunctionByName(missing, {}, nullptr)) << missing;
    // A missing function is refused in silence, unlike one that throws, which is logged further
    // down.
    EXPECT_EQ(log.Text(), "");

    // More names than the engine keeps strings for, called in turn.
    Run("function f0() { return 0; } function f1() { return 1; } function f2() { return 2; } "
        "function f3() { return 3; } function f4() { return 4; } function f5() { return 5; }");
    std::string called;
    for (int round = 0; round < 3; ++round)
        for (const char* name : {"f0", "f1", "f2", "f3", "f4", "f5", "f3"})
        {
            // f3 is called twice in a round, once in its turn and again after f4 and f5, so names
            // are both replaced and reused. A name matched to the wrong string would show as a
            // wrong digit in the sequence.
            results.clear();
            ASSERT_TRUE(vm.CallFunctionByName(name, {}, &results)) << name;
            called += Show(results.at(0));
        }
    EXPECT_EQ(called, "i0i1i2i3i4i5i3i0i1i2i3i4i5i3i0i1i2i3i4i5i3");
    // A name is all its bytes.
    EXPECT_FALSE(vm.CallFunctionByName(std::string("f1\0x", 4), {}, nullptr));

    EXPECT_FALSE(vm.CallFunctionByName("fails", {}, nullptr));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Error in function fails of resource testres:\n\tbad call"));
    // The global exists but holds the integer 5, so finding a name is not enough: its value must
    // be callable.
    EXPECT_FALSE(vm.CallFunctionByName("notAFunction", {}, nullptr));
    EXPECT_EQ(sq_gettop(vm.GetState()), 0);
}

TEST_F(SquirrelVMTest, FunctionHandlesCallAndPop)
{
    Run("got <- null; Echo.Function(function(a) { got = a; return a * 2; });");
    ScriptFunctionPtr handle = lastHandle;
    HSQUIRRELVM v = vm.GetState();

    // The order is fixed: push the function, then its arguments, then call with the number of
    // arguments and of wanted results. The call consumes the function and the argument, so the
    // single value left is the result, 21 * 2.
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
    // With no results wanted, the returned 2 is dropped and the stack ends empty.
    ASSERT_TRUE(vm.CallFunction(1, 0));
    EXPECT_EQ(sq_gettop(v), 0);

    // A call that cannot be made drops its function too.
    ASSERT_TRUE(vm.PushFunction(handle));
    vm.PushInt(1);
    vm.PushInt(2);
    // The count covers the function and its two arguments, so a caller that gives up passes the
    // number of arguments plus one.
    vm.PopValues(3);
    EXPECT_EQ(sq_gettop(v), 0);

    ASSERT_TRUE(vm.PushFunction(handle));
    vm.PushString("text");
    // Multiplying a string throws inside the function. A failed call must clear the function and
    // argument just as a successful one does.
    EXPECT_FALSE(vm.CallFunction(1, 0));
    EXPECT_TRUE(log.Contains("[SquirrelVM] Failed to call function in resource testres:\n\t")) << log.Text();
    EXPECT_EQ(sq_gettop(v), 0);

    // Another engine's handle and other kinds of handle are refused.
    SquirrelVM other(nullptr);
    other.RegisterNatives();
    EXPECT_FALSE(other.PushFunction(handle));
    EXPECT_FALSE(vm.PushFunction(nullptr));
    // A refused handle pushes nothing, so the caller has nothing to pop after a false return.
    EXPECT_EQ(sq_gettop(other.GetState()), 0);
}

TEST_F(SquirrelVMTest, HandlesAreReleasedOnTheTick)
{
    // A weak reference reads as its object, or as null once that is gone. The
    // closure keeps its captured table alive, and only the handle keeps the closure.
    Run("weak <- null; { local kept = {}; weak = kept.weakref(); Echo.Function(function() { return kept; }); }");
    // The move leaves lastHandle empty, so the thread drops the last reference. Joining makes sure
    // that has happened before the next check.
    std::thread([handle = std::move(lastHandle)]() mutable { handle.reset(); }).join();
    // The closure is still alive although its handle is gone: dropping the handle on another
    // thread does not touch the machine, and running a script does not release it either. That
    // waits for the Tick() below.
    EXPECT_EQ(CallText("return weak != null;"), "b1");
    vm.Tick();
    EXPECT_EQ(CallText("return weak == null;"), "b1");
}

TEST(SquirrelVMLifetimeTest, HandleOutlivingItsEngineDoesNothing)
{
    ScriptFunctionPtr handle;
    {
        std::unique_ptr<ScriptVM> vm = CreateScriptVM(ScriptType::Squirrel, nullptr);
        vm->RegisterNatives();
        ASSERT_TRUE(vm->LoadScript("main.nut", "Echo.Function(function() {});"));
        handle = lastHandle;
        // lastHandle outlives this scope, so it is cleared to leave the local handle as the
        // remaining owner. The engine is then destroyed at the closing brace, before the handle is
        // dropped on another thread.
        lastHandle.reset();
    }
    std::thread([&handle] { handle.reset(); }).join();
}

TEST_F(SquirrelVMTest, ScriptsLoadNoCompiledClosures)
{
    namespace fs = std::filesystem;
    // The process ID keeps test processes running at the same time out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("bwk-sq-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string text = (folder / "text.nut").string(), compiled = (folder / "compiled.cnut").string();
    {
        std::FILE* file = std::fopen(text.c_str(), "w");
        std::fputs("return 7;", file);
        std::fclose(file);
    }
    Run("writeclosuretofile(\"" + compiled + "\", compilestring(\"return 8;\"));");
    // Without the compiled file, the refusals below would concern a file that cannot be opened,
    // not one that is compiled.
    ASSERT_TRUE(fs::exists(compiled));

    // Source text still loads through both functions: dofile() runs it and gives its result, while
    // loadfile() gives a function that the script then calls.
    EXPECT_EQ(CallText("return dofile(\"" + text + "\", true);"), "i7");
    EXPECT_EQ(CallText("return loadfile(\"" + text + "\")();"), "i7");
    EXPECT_EQ(ErrorOf("dofile(\"" + compiled + "\", true)"), "'cannot load a compiled script'");
    EXPECT_EQ(ErrorOf("loadfile(\"" + compiled + "\")"), "'cannot load a compiled script'");
    EXPECT_EQ(ErrorOf("loadfile(\"" + (folder / "none.nut").string() + "\")"), "'cannot open the file'");
    fs::remove_all(folder);

    // Machines the server does not know, and suspending its own, are not offered.
    EXPECT_EQ(CallText("return (\"newthread\" in getroottable()) || (\"suspend\" in getroottable());"), "b0");
    // The three type names and the boolean are joined into one string: regexp and file are
    // classes, system is a function, and blob is absent from the root table.
    EXPECT_EQ(CallText("return typeof regexp + typeof system + typeof file + (\"blob\" in getroottable());"),
              "'classfunctionclassfalse'");
}
