// The JavaScript engine with a real runtime: natives and their argument
// errors, value conversion both ways, loading and calling, function handles,
// console lines, pending jobs and what scripts cannot reach.
#include <map>
#include <string>
#include <vector>

#include "core/Utils.h"
#include "script/JsFunctionHandle.h"
#include "script/EchoNatives.h"
#include "script/JsVMTestSupport.h"

using namespace ScriptTest;
using ScriptContext::ArgumentList;

namespace
{
class JsNativeTest : public JsVMTest
{
protected:
    // The message a call throws, caught inside the script.
    std::string ErrorOf(const std::string& call)
    {
        // The call stands as a statement of its own, so several can be given, parted by
        // semicolons. One that does not throw yields the text 'no error', which matches none of
        // the expected messages.
        return CallText("try { " + call + "; return 'no error'; } catch (e) { return e.message; }");
    }
};
}

TEST_F(JsVMTest, EngineFacts)
{
    EXPECT_EQ(vm->GetType(), 2);
    EXPECT_TRUE(vm->SupportsArrays());
    EXPECT_FALSE(vm->SupportsMultipleReturns());
    // These are there without Initialize, which this fixture does not call, so none of them may
    // depend on the prelude.
    EXPECT_EQ(CallText("return typeof Thread.Create + typeof Console.Log + typeof console.warn + typeof print"),
              "'functionfunctionfunctionfunction'");
    EXPECT_GT(vm->GetMemoryUsage(), 0);
}

TEST_F(JsNativeTest, ArgumentErrorTexts)
{
    // The texts tell null and arrays from objects, although typeof calls all three object. A
    // getter that throws while a map is read does not let its own error through: the script sees
    // the argument error instead. A native that returned normally before, as Echo.Leave does, must
    // not change the error of the next one.
    const std::pair<const char*, const char*> cases[] = {
        {"Thread.Kill('x')", "bad argument #1 to 'Thread.Kill' (number expected, got string)"},
        {"Echo.Int()", "bad argument #1 to 'Echo.Int' (number expected, got undefined)"},
        {"Echo.Float(null)", "bad argument #1 to 'Echo.Float' (number expected, got null)"},
        {"Echo.String({})", "bad argument #1 to 'Echo.String' (string expected, got object)"},
        {"Echo.Map([1])", "bad argument #1 to 'Echo.Map' (object expected, got array)"},
        {"Echo.Map({a: {}})", "bad argument #1 to 'Echo.Map' (object of strings expected)"},
        {"Echo.Map({get a() { throw 1; }})", "bad argument #1 to 'Echo.Map' (object of strings expected)"},
        {"Echo.Function(1)", "bad argument #1 to 'Echo.Function' (function expected, got number)"},
        {"Echo.List(() => 1)", "bad argument #1 to 'Echo.List' (array expected, got function)"},
        {"Thread.WaitUntil(true)", "bad argument #1 to 'Thread.WaitUntil' (function expected, got boolean)"},
        {"Echo.Throw()", "Client with ID 5 doesn't exist."},
        {"Echo.Fail()", "Script function failed."},
        {"Echo.Leave(); Echo.Fail()", "Script function failed."},
    };
    for (const auto& [call, message] : cases)
        EXPECT_EQ(ErrorOf(call), std::string("'") + message + "'") << call;
    // What the script catches is a real Error with a stack, not a bare string.
    EXPECT_EQ(CallText("try { Echo.Throw(); } catch (e) { return e instanceof Error && e.stack.length > 0; }"),
              "b1");
}

TEST_F(JsVMTest, ArgumentGetters)
{
    // Integers are cut towards zero and then wrapped to 32 bits, so 2 ** 32 + 5 gives 5 and -1
    // read as unsigned gives 4294967295, also when widened to 64 bits. 1e300 is beyond a float and
    // becomes infinity. Only Bool takes a missing argument, as false. Length counts the zero
    // character, so the string is not ended by it. Reading a map adds to the one given, which is
    // why old=kept is still there.
    const std::pair<const char*, const char*> cases[] = {
        {"Echo.Int(2.9)", "i2"},
        {"Echo.Int(-2.9)", "i-2"},
        {"Echo.Int(2 ** 32 + 5)", "i5"},
        {"Echo.UInt(-1)", "i4294967295"},
        {"Echo.UIntAsInt64(-1)", "i4294967295"},
        {"Echo.Float(1e300)", "ninf"},
        {"Echo.Float(0.5)", "n0.5"},
        {"Echo.Bool(0)", "b0"},
        {"Echo.Bool('x')", "b1"},
        {"Echo.Bool()", "b0"},
        {"Echo.String(12.5)", "'12.5'"},
        {"Echo.String(true)", "'true'"},
        {"Echo.String('a\\u00e9')", "'a\xc3\xa9'"},
        {"Echo.Length('a\\u0000b')", "i3"},
        {"Echo.Map({b: 1, c: true, d: 'x'})", "'b=1;c=true;d=x;old=kept;'"},
    };
    for (const auto& [call, shown] : cases)
        EXPECT_EQ(CallText(std::string("return ") + call), shown) << call;
}

TEST_F(JsVMTest, ArgumentTypes)
{
    // The engine cannot tell 3.0 from 3, so both are integers. 2 ** 31 is the first whole number
    // past a signed 32-bit integer and is reported as a Number, even though reading it as a value
    // allows whole numbers up to 2 ** 53 - 1. A missing argument is Nil like null and undefined.
    const std::pair<const char*, ArgumentType> cases[] = {
        {"true", ArgumentType::Boolean},   {"3", ArgumentType::Integer},    {"3.0", ArgumentType::Integer},
        {"2 ** 31", ArgumentType::Number}, {"3.5", ArgumentType::Number},   {"'s'", ArgumentType::String},
        {"[1]", ArgumentType::Array},      {"null", ArgumentType::Nil},     {"undefined", ArgumentType::Nil},
        {"", ArgumentType::Nil},           {"() => 1", ArgumentType::Unsupported},
        {"{}", ArgumentType::Table},       {"Symbol()", ArgumentType::Unsupported},
    };
    for (const auto& [value, type] : cases)
        EXPECT_EQ(CallText(std::string("return Echo.Type(") + value + ")"),
                  "i" + std::to_string(static_cast<int>(type)))
            << value;
}

TEST_F(JsVMTest, ReadingValues)
{
    // Whole numbers stay integers up to 2 ** 53 - 1 on either side of zero; 2 ** 53 itself is read
    // as a double. Holes, functions, symbols and properties whose getter throws are read as nil,
    // shown as t1, and the values around them are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"2.5", "n2.5"},
        {"3.0", "i3"},
        {"2 ** 53", "n9.0072e+15"},
        {"-(2 ** 53 - 1)", "i-9007199254740991"},
        {"NaN", "nnan"},
        {"'text'", "'text'"},
        {"[1, , 3]", "[0:i1,1:t1,2:i3,]"},
        {"{a: 1, b: [true]}", "{'a'=i1,'b'=[0:b1,],}"},
        {"{get g() { throw new Error('x'); }}", "{'g'=t1,}"},
        {"() => 1", "t1"},
        {"Symbol('s')", "t1"},
    };
    for (const auto& [value, shown] : cases)
    {
        // The native stores what it read in lastValue, so the check sees the C++ side and not a
        // value that went back through the script.
        Call(std::string("Echo.Value(") + value + ")");
        EXPECT_EQ(Show(lastValue), shown) << value;
    }
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Failed to read unsupported argument type function."));

    // Forty wraps around the innermost array pass the limit of 32 levels. Reading stops there,
    // which also bounds the recursion.
    Call("let deep = []; for (let i = 0; i < 40; ++i) deep = [deep]; Echo.Value(deep);");
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Value is nested deeper than 32 levels, reading it as nil."));

    Call("Echo.List([1, 'two', {x: null}])");
    ASSERT_EQ(lastList.size(), 3u);
    EXPECT_EQ(Show(lastList[2]), "{'x'=t1,}");
}

TEST_F(JsVMTest, HugeSparseArraysReadOnlyAsFarAsTheValueBudget)
{
    // The highest index an array can have gives it a length of 4294967295 with a single element in
    // it. Reading by length alone would make billions of nils.
    Call("const a = []; a[4294967294] = 1; Echo.List(a); Echo.Value(a);");
    EXPECT_EQ(lastList.size(), ScriptContext::MaxArgumentValues);
    // The array itself takes one value of the budget, which leaves one less for its elements than
    // in the list above.
    EXPECT_EQ(std::get<ScriptContext::Array>(lastValue.value).size(), ScriptContext::MaxArgumentValues - 1);
    EXPECT_TRUE(log.Contains("reading the rest as nil"));
}

TEST_F(JsVMTest, PushingTablesAndArrays)
{
    // JSON alone would not tell an array from an object that prints alike, so the kind and the
    // constructor's name are shown too. Null is replaced first because Object.getPrototypeOf
    // throws on it.
    Run("function show(v) { return JSON.stringify(v) + ' ' + Array.isArray(v) + ' ' + "
        "Object.getPrototypeOf(v === null ? {} : v).constructor.name; }");
    // A table becomes an array only if its keys are 1 to n in that order: 1, 3 and 2, 1 both give
    // objects, as does an empty table. JavaScript lists whole-number keys first and rising, so 2
    // comes before 1.5. Of two equal keys the later value wins, and a table used as a key is
    // skipped. Arrays count from 0: a gap prints as null, and the positions -1 and 2 ** 40 are
    // dropped without lengthening the array.
    const std::pair<Argument, const char*> cases[] = {
        {TableOf({Int(1), Int(2), Int(3)}, {Str("a"), Str("b"), Str("c")}), "'[\"a\",\"b\",\"c\"] true Array'"},
        {TableOf({Int(1), Int(3)}, {Str("a"), Str("c")}), "'{\"1\":\"a\",\"3\":\"c\"} false Object'"},
        {TableOf({Int(2), Int(1)}, {Str("b"), Str("a")}), "'{\"1\":\"a\",\"2\":\"b\"} false Object'"},
        {TableOf({Num(1.5), Num(2.0), Bool(true)}, {Int(1), Int(2), Int(3)}),
         "'{\"2\":2,\"1.5\":1,\"true\":3} false Object'"},
        {TableOf({Str("__proto__"), Str("k")}, {TableOf({Str("evil")}, {Bool(true)}), Str("v")}),
         "'{\"__proto__\":{\"evil\":true},\"k\":\"v\"} false Object'"},
        {TableOf({Str("a"), Str("a")}, {Int(1), Int(2)}), "'{\"a\":2} false Object'"},
        {TableOf({}, {}), "'{} false Object'"},
        {TableOf({TableOf({}, {}), Str("k")}, {Int(1), Int(2)}), "'{\"k\":2} false Object'"},
        {ArrayOf({{0, Int(1)}, {2, Int(3)}}), "'[1,null,3] true Array'"},
        {ArrayOf({{-1, Int(1)}, {int64_t{1} << 40, Int(2)}}), "'[] true Array'"},
    };
    for (const auto& [value, shown] : cases)
    {
        ArgumentList results;
        ASSERT_TRUE(vm->CallFunctionByName("show", {value}, &results)) << log.Text();
        EXPECT_EQ(Show(results.at(0)), shown) << Show(value);
    }
    EXPECT_TRUE(log.Contains("[ScriptContext::Table] Push - unsupported key type: 5"));
    // The pushed __proto__ key became an own property of its object. Had it been assigned in the
    // usual way, it would have set a prototype.
    EXPECT_EQ(CallText("return ({}).evil === undefined"), "b1");
}

TEST_F(JsVMTest, RoundTripOfEveryArgumentType)
{
    Run("function same(v) { return v; }");
    // The length 8 is given because a string made from the literal alone would end at the zero
    // byte after nul. The negative number needs more than 32 bits, so a narrower push would change
    // it.
    const Argument values[] = {
        Int(7),
        Int(-(int64_t{1} << 40)),
        Num(0.25),
        Bool(true),
        Bool(false),
        Str(std::string("nul\0byte", 8)),
        TableOf({Str("k"), Str("list")}, {Str("v"), ArrayOf({{0, Int(1)}, {1, Str("x")}})}),
        ArrayOf({{0, TableOf({Str("n")}, {Num(1.5)})}}),
    };
    for (const Argument& value : values)
    {
        ArgumentList results;
        ASSERT_TRUE(vm->CallFunctionByName("same", {value}, &results));
        ASSERT_EQ(results.size(), 1u);
        // Both sides are compared in their shown form, which includes the type: an integer that
        // came back as a double would differ.
        EXPECT_EQ(Show(results[0]), Show(value));
    }
    ArgumentList results;
    ASSERT_TRUE(vm->CallFunctionByName("same", {Nil()}, &results));
    EXPECT_EQ(Show(results.at(0)), "t1");
    // An argument of an unsupported type is logged but does not stop the call. The stack must
    // still hold one value for it, or the function and its arguments would be out of step.
    ASSERT_TRUE(vm->CallFunctionByName("same", {Argument{ArgumentType::Unsupported, int64_t{0}}}, &results));
    EXPECT_TRUE(log.Contains("[ScriptContext::Argument] Push - unsupported argument type: 0"));
}

TEST_F(JsVMTest, NativeResults)
{
    EXPECT_EQ(CallText("return JSON.stringify(Echo.Three())"), "'[2,3]'");
    // A position below 1 appends in this engine.
    for (const char* second : {"", "0"})
        EXPECT_EQ(CallText(std::string("return JSON.stringify(Echo.Sequence(") + second + "))"), "'[\"a\",\"b\"]'")
            << second;
    // Unsigned 64-bit values from 2^31 on are pushed as doubles: the largest comes out rounded.
    EXPECT_EQ(CallText("return JSON.stringify(Echo.Edges())"),
              "'[4000000000,1099511627776,-5,2147483648,18446744073709552000,null,\"a\\u0000b\"]'");
    // The second call must give the same texts as the first, whatever the engine kept from pushing
    // them before.
    EXPECT_EQ(CallText("return JSON.stringify([Echo.Texts(), Echo.Texts()])"),
              "'[[\"x\",\"x\",\"y\",\"x\"],[\"x\",\"x\",\"y\",\"x\"]]'");
    // Reading a native twice gives the same function object, and a native that pushes no result
    // returns undefined.
    EXPECT_EQ(CallText("return Echo.Fail === Echo.Fail && Echo.Leave() === undefined"), "b1");
}

TEST_F(JsVMTest, LoadingAndCallingReportErrorsWithTheirStack)
{
    // A syntax error is found before any code runs, and LoadScript reports it by returning false
    // and logging.
    EXPECT_FALSE(vm->LoadScript("bad.js", "let = ;"));
    EXPECT_TRUE(log.Contains("[JsVM] Error loading script bad.js in resource testres:\n\tSyntaxError")) << log.Text();
    Run("function broken() { throw new Error('went wrong'); }");
    EXPECT_TRUE(vm->CallFunctionByName("broken", {}, nullptr) == false);
    EXPECT_TRUE(log.Contains("[JsVM] Error in function broken in resource testres:\n\tError: went wrong\n    at broken"))
        << log.Text();
    EXPECT_FALSE(vm->CallFunctionByName("missing", {}, nullptr));
    // The function itself has to lie on the stack below its arguments, so even a call with 0
    // arguments needs one value. On an empty stack it must be refused.
    EXPECT_FALSE(vm->CallFunction(0, 0));
    EXPECT_TRUE(log.Contains("[JsVM] CallFunction with 0 arguments but only 0 values on the stack (resource testres)."));
    // The engine stays usable after every one of them.
    EXPECT_EQ(CallText("return 1 + 1"), "i2");
}

TEST_F(JsVMTest, FunctionHandlesBelongToTheirEngineAndAreReleasedOnTheTick)
{
    // The native takes the function as a handle that outlives the call, and the steps below use it
    // from outside.
    Call("Echo.Function(function (a) { return a * 2; })");
    ASSERT_TRUE(lastHandle);
    // The function goes on the stack first and its arguments after it, the order that CallFunction
    // relies on.
    ASSERT_TRUE(vm->PushFunction(lastHandle));
    vm->PushInt(21);
    ASSERT_TRUE(vm->CallFunction(1, 1));
    vm->PushInt(0);  // a native frame would read it; here the stack is read from the top
    Argument result;
    // The stack holds the result 42 and then the 0, so -2 counts back from the top to the result.
    vm->GetArgument(-2, result, 0);
    EXPECT_EQ(Show(result), "i42");
    vm->PopValues(5);

    // A handle's function lives in one runtime, so another engine has to refuse it rather than
    // look it up among its own.
    JsVM other(nullptr);
    EXPECT_FALSE(other.PushFunction(lastHandle));

    auto* handle = dynamic_cast<JsFunctionHandle*>(lastHandle.get());
    ASSERT_NE(handle, nullptr);
    // The weak pointer watches the handle without owning it. Once lastHandle and copy are both
    // gone it must have expired, which shows that the engine holds no reference to the handle
    // itself.
    std::weak_ptr<ScriptFunctionHandle> watch = lastHandle;
    ScriptFunctionPtr copy = lastHandle;
    lastHandle.reset();
    copy.reset();
    EXPECT_TRUE(watch.expired());
    // Dropping the last handle does not free the function at once; the engine gives it up on its
    // next tick. The handle above was the engine's first, with id 1.
    vm->Tick();
    // Pushing a handle of the released id again finds nothing.
    EXPECT_FALSE(vm->PushFunction(std::make_shared<JsFunctionHandle>(1, nullptr)));
}

TEST_F(JsVMTest, ConsoleLinesJoinTheirArgumentsAtTheirLevels)
{
    // A second capture with the level in its pattern, since the lines are checked for their level
    // as well as for their text.
    LogCapture levels("%l %v");
    // Strings are printed bare as arguments but quoted inside an array, where JSON writes them. An
    // object that contains itself cannot be written as JSON and falls back to its plain string
    // form, a function prints its source, and a symbol prints as value.
    Run("console.log({a: 1}, [1, 'x'], 'str', 4.5);"
        "console.debug('d'); console.info('i'); console.warn('w'); console.error('e'); print('p', null, undefined);"
        "const cyclic = {}; cyclic.self = cyclic; console.log(cyclic, () => 1, Symbol('s'));");
    std::string text = levels.Text();
    EXPECT_NE(text.find("info [Script] testres: {\"a\":1} [1,\"x\"] str 4.5"), std::string::npos) << text;
    EXPECT_NE(text.find("debug [Script] testres: d"), std::string::npos);
    EXPECT_NE(text.find("info [Script] testres: i"), std::string::npos);
    EXPECT_NE(text.find("warning [Script] testres: w"), std::string::npos);
    EXPECT_NE(text.find("error [Script] testres: e"), std::string::npos);
    EXPECT_NE(text.find("info [Script] testres: p null undefined"), std::string::npos);
    EXPECT_NE(text.find("info [Script] testres: [object Object] () => 1 value"), std::string::npos) << text;
}

// A line beyond the bound is cut with a mark of what was left out, before a
// character and not inside one; the arguments after the bound are not read.
TEST_F(JsVMTest, ConsoleLinesBeyondTheBoundAreCutWithAMark)
{
    const std::string bound = std::to_string(Utils::ScriptLogLineBound);
    // kept is the number of n's that must remain, and mark is null for a line that just fits. With
    // B - 1 n's and a character of two bytes, the bound falls inside that character: B - 1 bytes
    // stay and 2 are left out. In the last case the 11 bytes are the space and 'never read'; the
    // third argument is not counted because it is not read.
    const struct
    {
        const char* call;
        size_t kept;
        const char* mark;
    } cases[] = {
        {"print('n'.repeat(B))", Utils::ScriptLogLineBound, nullptr},
        {"print('n'.repeat(B + 5))", Utils::ScriptLogLineBound, "\xE2\x80\xA6(+5 bytes)"},
        {"console.warn('n'.repeat(B - 1) + '\\u00fc')", Utils::ScriptLogLineBound - 1, "\xE2\x80\xA6(+2 bytes)"},
        {"print('n'.repeat(B), 'never read', 'n'.repeat(B))", Utils::ScriptLogLineBound, "\xE2\x80\xA6(+11 bytes)"},
    };
    const std::string prefix = "[Script] testres: ";
    for (const auto& c : cases)
    {
        std::string call = c.call;
        // Every B in the call is replaced by the bound's digits. They contain no B themselves, so
        // the loop ends.
        for (size_t at; (at = call.find('B')) != std::string::npos;)
            call.replace(at, 1, bound);
        // The whole log is compared below, so the lines of the case before must be gone.
        log.Clear();
        Run(call);
        // Compared whole, printed by its end only.
        const std::string expected = prefix + std::string(c.kept, 'n') + (c.mark ? c.mark : "") + "\n";
        const std::string text = log.Text();
        // The smaller of the size and 40 keeps the start from wrapping below zero when the text is
        // short.
        EXPECT_TRUE(text == expected) << c.call << ": " << text.size() << " bytes, ending "
                                      << text.substr(text.size() - std::min<size_t>(text.size(), 40));
    }
}

// Plain functions after the first are made on its shape with their
// properties filled in place: each must still get its own values, its own
// prototype and the flags the language gives them, and changing one must
// leave the others as they were.
TEST_F(JsVMTest, FunctionsMadeAgainAndAgainKeepTheirOwnProperties)
{
    // Each function keeps its own a: f(1, 2) is 1 + 2 and g() is 2 + 0. A rest parameter does not
    // count towards length, so f.length is 0. An arrow function has no prototype and cannot be
    // used with new. The first results are taken before g gains a property and f loses its name;
    // after that, a function newly made by make must still have the usual three properties.
    Run("function make(a) { return function (...args) { return a + args.length; }; }"
        "var f = make(1), g = make(2), h = (x, y) => x, named = function inner(p, q, r) {};"
        "var described = (o, k) => { const d = Object.getOwnPropertyDescriptor(o, k);"
        "  return [typeof d.value, d.writable, d.enumerable, d.configurable].join(' '); };"
        "var out = [f(1, 2), g(), f.length, JSON.stringify(f.name), Object.getOwnPropertyNames(f).join(),"
        "  described(f, 'length'), described(f, 'name'), described(f, 'prototype'),"
        "  f.prototype.constructor === f, f.prototype !== g.prototype, new (make(5))() instanceof Object,"
        "  Object.getOwnPropertyNames(h).join(), (() => { try { new h(); } catch (e) { return e.name; } })(),"
        "  named.name, named.length];"
        "g.extra = 1; delete f.name;"
        "out.push(Object.getOwnPropertyNames(g).join(), Object.getOwnPropertyNames(f).join(),"
        "  Object.getOwnPropertyNames(make(3)).join(), make(3).name === '');");
    EXPECT_EQ(CallText("return out.join(' | ')"),
              "'3 | 2 | 0 | \"\" | length,name,prototype | number false false true | string false false true | "
              "object true false false | true | true | true | length,name | TypeError | inner | 3 | "
              "length,name,prototype,extra | length,prototype | length,name,prototype | true'");
}

TEST_F(JsVMTest, PendingJobsWaitForTheOutermostCall)
{
    // The callback runs inside a native that the script called, so its end is not the end of the
    // outermost call. Running jobs there would put 'job' before 'outer', in the middle of the
    // script's own code.
    Run("var order = [];"
        "Echo.CallBack(() => { Promise.resolve().then(() => order.push('job')); order.push('inner'); });"
        "order.push('outer');");
    EXPECT_EQ(CallText("return order.join(',')"), "'inner,outer,job'");
}

TEST_F(JsVMTest, RejectionsWithoutHandlersAreLogged)
{
    // At the moment it rejects, the second promise has no handler either; catch adds one just
    // after. The report therefore has to wait until the script is done, or both would be logged.
    Run("Promise.reject(new Error('nobody listens')); Promise.reject(2).catch(() => {});");
    EXPECT_TRUE(log.Contains("[JsVM] Unhandled promise rejection in resource testres:\n\tError: nobody listens"))
        << log.Text();
    EXPECT_EQ(log.Count("Unhandled promise rejection"), 1u);
    // An error thrown in an async function rejects the promise it returns, which nobody keeps
    // here, so it must reach the log the same way.
    Run("(async () => { throw new Error('async broke'); })();");
    EXPECT_TRUE(log.Contains("\tError: async broke"));
}

TEST_F(JsVMTest, ScriptsReachNoFilesProcessesNorBytecode)
{
    // typeof is used because naming an undefined variable directly would throw.
    EXPECT_EQ(CallText("return [typeof std, typeof os, typeof scriptArgs, typeof bjson, typeof require].join()"),
              "'undefined,undefined,undefined,undefined,undefined'");
    // import gives a promise that rejects instead of throwing, so the refusal arrives in a job.
    // Its line is in the log when Run returns because the jobs are run at the end of the outermost
    // call.
    Run("import('./other.js').catch((e) => console.log('import refused: ' + e.message));");
    EXPECT_TRUE(log.Contains("[Script] testres: import refused: ")) << log.Text();
    // eval compiles text like any script.
    EXPECT_EQ(CallText("return eval('6 * 7')"), "i42");
}
