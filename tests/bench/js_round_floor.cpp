// The floor under the server's JavaScript round: the round's resources, each
// in a QuickJS runtime and context of their own that run the server's own
// prelude texts first, stepped on ticks 10 ms apart as the server's main loop
// steps them. A script thread is its async function's call, and a pause a
// promise that the tick settles, as in the server; the other natives do the
// least that the prelude and the round need: an export or event call goes
// straight into the next context, with the numbers it carries copied across.
// What a round costs here is what contexts of their own and the prelude cost
// with no server around them; the benchmark prints it beside the server's
// figure and the bare interpreter's.
//
// usage: js_round_floor PRELUDE RESOURCES COUNT TICKS hot|paced
//   PRELUDE holds exports.js and timer.js, RESOURCES bench000.js onwards.
//   hot: the ticks follow one another; paced: each tick's rounds are followed
//   by a sleep of 10 ms, as the server's main loop sleeps after its tick.
// It prints what each resource's handler of "bench:report" logs, then
// "spent <seconds>", the time spent in the ticks' rounds.
extern "C" {
#include "quickjs.h"
}

#include "round_floor.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
struct Wait
{
    JSValue promise;
    long dueTime;
};

// One resource: its runtime, its context, the threads it created and not yet
// started, and its pending pauses.
struct Resource
{
    JSRuntime* runtime = nullptr;
    JSContext* context = nullptr;
    std::vector<JSValue> newThreads;
    std::vector<Wait> waits;
    int threadCount = 0;
};

struct Handler
{
    Resource* owner;
    JSValue function;
};

struct Floor
{
    std::vector<Resource*> resources;
    std::unordered_map<std::string, Resource*> byName;
    std::unordered_map<std::string, std::vector<Handler>> handlers;
    // The clock of the scripts, in milliseconds.
    long now = 0;
};

Floor world;

Resource& OwnerOf(JSContext* context)
{
    return *static_cast<Resource*>(JS_GetContextOpaque(context));
}

std::string StringOf(JSContext* context, JSValueConst value)
{
    size_t length;
    const char* text = JS_ToCStringLen(context, &length, value);
    if (text == nullptr)
        return {};
    std::string copy(text, length);
    JS_FreeCString(context, text);
    return copy;
}

JSValue Create(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    if (argc < 1 || !JS_IsFunction(context, argv[0]))
        return JS_ThrowTypeError(context, "function expected");
    Resource& owner = OwnerOf(context);
    owner.newThreads.push_back(JS_DupValue(context, argv[0]));
    return JS_NewInt32(context, ++owner.threadCount);
}

JSValue Pause(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    int64_t milliseconds = 0;
    if (argc > 0)
        JS_ToInt64(context, &milliseconds, argv[0]);
    JSValue promise = JS_NewPendingPromise(context);
    if (JS_IsException(promise))
        return promise;
    OwnerOf(context).waits.push_back({JS_DupValue(context, promise), world.now + static_cast<long>(milliseconds)});
    return promise;
}

// The round's timers never end, and nothing kills them.
JSValue IsAlive(JSContext* context, JSValueConst, int, JSValueConst*)
{
    return JS_NewBool(context, true);
}

JSValue Kill(JSContext*, JSValueConst, int, JSValueConst*)
{
    return JS_UNDEFINED;
}

JSValue GetTime(JSContext* context, JSValueConst, int, JSValueConst*)
{
    return JS_NewInt64(context, world.now);
}

JSValue Log(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    if (argc > 0)
        std::printf("%s\n", StringOf(context, argv[0]).c_str());
    return JS_UNDEFINED;
}

Resource* ResourceNamed(JSContext* context, JSValueConst name)
{
    auto found = world.byName.find(StringOf(context, name));
    return found == world.byName.end() ? nullptr : found->second;
}

JSValue GetState(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    bool started = argc > 0 && ResourceNamed(context, argv[0]) != nullptr;
    return JS_NewString(context, started ? "started" : "stopped");
}

JSValue CopyNumber(JSContext* from, JSValueConst value, JSContext* to)
{
    if (JS_VALUE_GET_TAG(value) == JS_TAG_INT)
        return JS_NewInt32(to, JS_VALUE_GET_INT(value));
    double number;
    if (JS_IsNumber(value) && JS_ToFloat64(from, &number, value) == 0)
        return JS_NewFloat64(to, number);
    return JS_UNDEFINED;
}

// The numbers of the array `list` of `from`, made in `to`.
std::vector<JSValue> CopyArray(JSContext* from, JSValueConst list, JSContext* to)
{
    std::vector<JSValue> values;
    if (JS_IsArray(from, list) <= 0)
        return values;
    int64_t length = 0;
    JSValue size = JS_GetPropertyStr(from, list, "length");
    JS_ToInt64(from, &length, size);
    JS_FreeValue(from, size);
    for (int64_t index = 0; index < length; ++index)
    {
        JSValue element = JS_GetPropertyUint32(from, list, static_cast<uint32_t>(index));
        values.push_back(CopyNumber(from, element, to));
        JS_FreeValue(from, element);
    }
    return values;
}

// Calls `function` of `target` with `arguments`, which it frees; a thrown
// exception is dropped.
JSValue CallInto(Resource& target, JSValueConst function, std::vector<JSValue>& arguments)
{
    JSValue result = JS_Call(target.context, function, JS_UNDEFINED, static_cast<int>(arguments.size()),
                             arguments.data());
    for (JSValue& argument : arguments)
        JS_FreeValue(target.context, argument);
    if (JS_IsException(result))
        JS_FreeValue(target.context, JS_GetException(target.context));
    return result;
}

JSValue Call(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    Resource* target = argc > 2 ? ResourceNamed(context, argv[0]) : nullptr;
    if (target == nullptr)
        return JS_UNDEFINED;
    std::vector<JSValue> arguments = CopyArray(context, argv[2], target->context);
    JSValue global = JS_GetGlobalObject(target->context);
    JSValue function = JS_GetPropertyStr(target->context, global, StringOf(context, argv[1]).c_str());
    JSValue result = CallInto(*target, function, arguments);
    JSValue answer = CopyNumber(target->context, result, context);
    JS_FreeValue(target->context, result);
    JS_FreeValue(target->context, function);
    JS_FreeValue(target->context, global);
    return answer;
}

JSValue Subscribe(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    if (argc < 2 || !JS_IsFunction(context, argv[1]))
        return JS_ThrowTypeError(context, "function expected");
    world.handlers[StringOf(context, argv[0])].push_back({&OwnerOf(context), JS_DupValue(context, argv[1])});
    return JS_UNDEFINED;
}

JSValue Raise(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    if (argc < 1)
        return JS_UNDEFINED;
    auto found = world.handlers.find(StringOf(context, argv[0]));
    if (found == world.handlers.end())
        return JS_UNDEFINED;
    for (Handler& handler : found->second)
    {
        std::vector<JSValue> arguments;
        if (argc > 1)
            arguments = CopyArray(context, argv[1], handler.owner->context);
        JS_FreeValue(handler.owner->context, CallInto(*handler.owner, handler.function, arguments));
    }
    return JS_UNDEFINED;
}

struct Native
{
    const char* name;
    JSCFunction* function;
};

void Register(JSContext* context, const char* name, std::initializer_list<Native> natives)
{
    JSValue table = JS_NewObject(context);
    for (const Native& native : natives)
        JS_SetPropertyStr(context, table, native.name, JS_NewCFunction(context, native.function, native.name, 0));
    JSValue global = JS_GetGlobalObject(context);
    JS_SetPropertyStr(context, global, name, table);
    JS_FreeValue(context, global);
}

void RunFile(Resource& resource, const std::string& path)
{
    std::string text = RoundFloor::ReadFile(path);
    JSValue result = JS_Eval(resource.context, text.c_str(), text.size(), path.c_str(), JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(result))
    {
        JSValue exception = JS_GetException(resource.context);
        std::fprintf(stderr, "%s: %s\n", path.c_str(), StringOf(resource.context, exception).c_str());
        std::exit(1);
    }
    JS_FreeValue(resource.context, result);
}

Resource* NewResource(const std::string& prelude)
{
    auto* resource = new Resource;
    resource->runtime = JS_NewRuntime();
    resource->context = JS_NewContext(resource->runtime);
    JS_SetContextOpaque(resource->context, resource);
    JSContext* context = resource->context;
    Register(context, "Thread", {{"Create", Create}, {"Pause", Pause}, {"IsAlive", IsAlive}, {"Kill", Kill}});
    Register(context, "System", {{"GetTime", GetTime}});
    Register(context, "Console", {{"Log", Log}});
    Register(context, "Resource", {{"GetState", GetState}, {"Call", Call}});
    Register(context, "Events", {{"Subscribe", Subscribe}, {"Call", Raise}});
    RunFile(*resource, prelude + "/exports.js");
    RunFile(*resource, prelude + "/timer.js");
    return resource;
}

void RunJobs(Resource& resource)
{
    JSContext* context;
    while (JS_ExecutePendingJob(resource.runtime, &context) > 0)
    {
    }
}

// Starts the threads made since the last tick, then settles each due pause
// and runs the jobs that go on with its thread.
void StepResource(Resource& resource)
{
    std::vector<JSValue> starting;
    starting.swap(resource.newThreads);
    for (JSValue& function : starting)
    {
        JS_FreeValue(resource.context, JS_Call(resource.context, function, JS_UNDEFINED, 0, nullptr));
        JS_FreeValue(resource.context, function);
        RunJobs(resource);
    }
    // A settled pause's jobs may make the thread's next pause: the due ones
    // leave the list first.
    std::vector<Wait> due, waiting;
    for (const Wait& wait : resource.waits)
        (wait.dueTime > world.now ? waiting : due).push_back(wait);
    resource.waits.swap(waiting);
    for (Wait& wait : due)
    {
        JS_SettlePromise(resource.context, wait.promise, false, JS_UNDEFINED);
        JS_FreeValue(resource.context, wait.promise);
        RunJobs(resource);
    }
}

void Report()
{
    auto found = world.handlers.find("bench:report");
    if (found == world.handlers.end())
        return;
    for (Handler& handler : found->second)
    {
        std::vector<JSValue> none;
        JS_FreeValue(handler.owner->context, CallInto(*handler.owner, handler.function, none));
    }
}
}

int main(int argc, char** argv)
{
    const RoundFloor::Options options = RoundFloor::ReadOptions(argc, argv);
    for (int i = 0; i < options.count; ++i)
    {
        world.resources.push_back(NewResource(options.prelude));
        world.byName[RoundFloor::ResourceName(i)] = world.resources.back();
    }
    for (int i = 0; i < options.count; ++i)
        RunFile(*world.resources[static_cast<size_t>(i)],
                options.resources + "/" + RoundFloor::ResourceName(i) + ".js");
    double spent = RoundFloor::RunTicks(options, world.now, [] {
        for (Resource* resource : world.resources)
            StepResource(*resource);
    });
    Report();
    std::printf("spent %.9f\n", spent);
    return 0;
}
