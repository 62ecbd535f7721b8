// The bodies and the registration of the Echo natives (see EchoNatives.h).
#include "script/EchoNatives.h"

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

#include "script/BudgetClock.h"
#include "script/NativeAdapter.h"

namespace ScriptTest
{
namespace
{
// Reads argument 1 with `Get` and pushes what it read with `Push`.
template <typename Value, bool (ScriptVM::*Get)(int, Value&), auto Push>
int32_t Echo(ScriptVM& vm)
{
    // Get and Push may differ in type, with the value converted between them: UIntAsInt64 reads 32
    // bits unsigned and pushes 64 bits, so 4000000000 stays positive.
    Value value{};
    if (!(vm.*Get)(1, value))
        return -1;
    (vm.*Push)(value);
    // A native returns how many results it pushed, or -1 when it failed.
    return 1;
}

using PushText = void (ScriptVM::*)(const std::string&);

// The count shows what a pushed text could not: bytes after a zero byte.
int32_t EchoLength(ScriptVM& vm)
{
    std::string text;
    if (!vm.GetString(1, text))
        return -1;
    // "a\0b" gives 3, where counting up to the zero byte would give 1.
    vm.PushInt(static_cast<int32_t>(text.size()));
    return 1;
}

int32_t EchoMap(ScriptVM& vm)
{
    // The entry put in beforehand shows whether a read replaces, extends or leaves the map it is
    // given.
    lastMap = {{"old", "kept"}};
    if (!vm.GetStringMap(1, lastMap))
        return -1;
    std::string joined;
    for (const auto& [key, value] : lastMap)
        joined += key + "=" + value + ";";
    vm.PushString(joined);
    return 1;
}

int32_t EchoList(ScriptVM& vm)
{
    // lastList outlives the call, so entries of an earlier one are dropped before reading.
    lastList.clear();
    return lastList.Read(&vm, 1) ? 0 : -1;
}

int32_t EchoValue(ScriptVM& vm)
{
    lastValue.Read(&vm, 1, 0);
    return 0;
}

// Hands back what EchoValue stored, possibly in an earlier call. When the value cannot be pushed,
// the script gets no result.
int32_t EchoGive(ScriptVM& vm)
{
    return vm.PushArgument(lastValue) ? 1 : 0;
}

int32_t EchoType(ScriptVM& vm)
{
    vm.PushInt(static_cast<int32_t>(vm.GetArgType(1)));
    return 1;
}

// The handle is kept in lastHandle, so it outlives this call, unlike the local one in
// EchoCallBack.
int32_t EchoFunction(ScriptVM& vm)
{
    return vm.GetFunction(1, lastHandle) ? 0 : -1;
}

// As an event handler that the script triggers itself would be called.
int32_t EchoCallBack(ScriptVM& vm)
{
    ScriptFunctionPtr handle;
    // The function has to be on the stack before CallFunction runs, and it is pushed only if
    // argument 1 gave a handle.
    if (!vm.GetFunction(1, handle) || !vm.PushFunction(handle))
        return -1;
    return vm.CallFunction(0, 0) ? 0 : -1;
}

// ThrowError returns to its caller like any other method, so the -1 is still needed to report the
// failure.
int32_t EchoThrow(ScriptVM& vm)
{
    vm.ThrowError("Client with ID 5 doesn't exist.");
    return -1;
}

// Fails without having set any error text.
int32_t EchoFail(ScriptVM&)
{
    return -1;
}

// The reverse of EchoFail: an error text is set, yet the call reports success.
int32_t EchoLeave(ScriptVM& vm)
{
    vm.ThrowError("stale text");
    return 0;
}

// Claims one result without pushing any.
int32_t EchoNothing(ScriptVM&)
{
    return 1;
}

// Pushes one value more than it claims.
int32_t EchoThree(ScriptVM& vm)
{
    vm.PushInt(1);
    vm.PushInt(2);
    vm.PushInt(3);
    return 2;
}

int32_t EchoSequence(ScriptVM& vm)
{
    // By default the array is {"a", "b"}. Passing 1 makes "b" overwrite "a", and passing 3 leaves
    // a gap at 2.
    int32_t second = 2;
    if (vm.GetArgCount() >= 1 && !vm.GetInt(1, second))
        return -1;
    vm.NewArray();
    vm.PushString("a");
    vm.SetIndex(1);
    vm.PushString("b");
    vm.SetIndex(second);
    return 1;
}

int32_t EchoEdges(ScriptVM& vm)
{
    vm.NewArray();
    int position = 0;
    // Each call stores the value just pushed in the next slot, counting from 1, so the order of
    // the pushes below fixes the seven positions a script reads.
    auto set = [&] { vm.SetIndex(++position); };
    vm.PushUInt(4'000'000'000u);
    set();
    vm.PushInt64(int64_t{1} << 40);
    set();
    vm.PushInt64(-5);
    set();
    // The first value of 64 bits that a 32-bit integer cannot hold, and the last.
    vm.PushUInt64(uint64_t{1} << 31);
    set();
    vm.PushUInt64(UINT64_MAX);
    set();
    // The cast selects the overload for C strings; the next push uses the one for std::string.
    vm.PushString(static_cast<const char*>(nullptr));
    set();
    // The explicit length keeps all three bytes; without it the string would end at the zero byte.
    vm.PushString(std::string("a\0b", 3));
    set();
    return 1;
}

// The same fixed text twice in a row, then another, then the first again.
int32_t EchoTexts(ScriptVM& vm)
{
    for (const char* text : {"x", "x", "y", "x"})
        vm.PushString(text);
    // Must match the number of texts in the loop above.
    return 4;
}

int32_t EchoText(ScriptVM& vm)
{
    int32_t index = 0;
    // The index counts from 0, unlike Lua's. Negative values are refused before texts is touched.
    if (!vm.GetInt(1, index) || index < 0 || index >= static_cast<int32_t>(std::size(texts)))
        return -1;
    vm.PushString(static_cast<const char*>(texts[index]));
    return 1;
}

// Registered without the adapter: it notes a closing engine too.
int32_t EchoWhere(ScriptVM& vm)
{
    // Only the address is noted: it does not keep the engine alive, so once the engine is gone it
    // serves for comparison alone.
    whereEngine = &vm;
    whereName = vm.GetResourceName();
    return 0;
}

int32_t EchoSpend(ScriptVM&)
{
    if (!spendingClock)
        return -1;
    // One microsecond beyond a whole budget, because a deadline that is just reached does not
    // count as passed.
    spendingClock->Advance(CallGuard::TimeBudgetUs + 1);
    return 0;
}

// Again repeats the instance behind Int under a second name, and EchoAlso adds a second group. The
// String row needs PushText to choose between the overloads of PushString.
const NativeFunction echoNatives[] = {
    {"Echo", "Int", Native<Echo<int32_t, &ScriptVM::GetInt, &ScriptVM::PushInt>>},
    {"Echo", "UInt", Native<Echo<uint32_t, &ScriptVM::GetUInt, &ScriptVM::PushUInt>>},
    {"Echo", "UIntAsInt64", Native<Echo<uint32_t, &ScriptVM::GetUInt, &ScriptVM::PushInt64>>},
    {"Echo", "Float", Native<Echo<float, &ScriptVM::GetFloat, &ScriptVM::PushFloat>>},
    {"Echo", "Bool", Native<Echo<bool, &ScriptVM::GetBool, &ScriptVM::PushBool>>},
    {"Echo", "String", Native<Echo<std::string, &ScriptVM::GetString, PushText{&ScriptVM::PushString}>>},
    {"Echo", "Length", Native<EchoLength>},
    {"Echo", "Map", Native<EchoMap>},
    {"Echo", "List", Native<EchoList>},
    {"Echo", "Value", Native<EchoValue>},
    {"Echo", "Give", Native<EchoGive>},
    {"Echo", "Type", Native<EchoType>},
    {"Echo", "Function", Native<EchoFunction>},
    {"Echo", "CallBack", Native<EchoCallBack>},
    {"Echo", "Throw", Native<EchoThrow>},
    {"Echo", "Fail", Native<EchoFail>},
    {"Echo", "Leave", Native<EchoLeave>},
    {"Echo", "Nothing", Native<EchoNothing>},
    {"Echo", "Three", Native<EchoThree>},
    {"Echo", "Sequence", Native<EchoSequence>},
    {"Echo", "Edges", Native<EchoEdges>},
    {"Echo", "Texts", Native<EchoTexts>},
    {"Echo", "Text", Native<EchoText>},
    {"Echo", "Where", EchoWhere},
    {"Echo", "Spend", Native<EchoSpend>},
    {"Echo", "Again", Native<Echo<int32_t, &ScriptVM::GetInt, &ScriptVM::PushInt>>},
    {"EchoAlso", "Ping", Native<Echo<bool, &ScriptVM::GetBool, &ScriptVM::PushBool>>},
};
}

// Searches by the native's name alone, not by its group, so Ping is found too and a name used
// twice would give the first row. An unknown name throws, so a mistyped one cannot pass as an
// empty entry.
NativeEntry EchoEntry(const std::string& name)
{
    for (const NativeFunction& native : echoNatives)
        if (native.name == name)
            return native.function;
    throw std::invalid_argument("no native Echo." + name);
}
}
