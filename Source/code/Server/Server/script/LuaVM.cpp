// LuaVM: state set-up, the budget hook, natives and their errors, loading and
// calling. Value conversion lives in LuaVMValues.cpp.
#include "script/LuaVM.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "script/BudgetWatch.h"
#include "script/CallGuard.h"
#include "script/LuaFunctionHandle.h"
#include "script/LuaThread.h"
#include "script/NativeCall.h"
#include "script/SmallBlockCache.h"
#include "script/prelude/PreludeScripts.h"

namespace
{
struct Library
{
    const char* name;
    lua_CFunction open;
};

// coroutine and package stay closed: scripts get neither coroutines of their
// own nor require.
constexpr Library OpenedLuaLibraries[] = {
    {LUA_GNAME, luaopen_base},       {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math}, {LUA_DBLIBNAME, luaopen_debug},  {LUA_UTF8LIBNAME, luaopen_utf8},
    {LUA_OSLIBNAME, luaopen_os},     {LUA_IOLIBNAME, luaopen_io},
};

struct PrunedFields
{
    const char* library;
    std::vector<const char*> fields;
};

// Scripts start no processes, and never read the console's standard input:
// the console thread owns it, and a read would stall the main thread and
// swallow the owner's next command (debug.debug would even run it as Lua).
const PrunedFields PrunedLibraryFields[] = {
    {"os", {"execute", "exit", "remove", "rename", "setlocale", "tmpname", "getenv"}},
    {"io", {"popen", "stdin", "read", "input"}},
    {"debug",
     {"sethook", "gethook", "getregistry", "setmetatable", "setlocal", "setupvalue", "setuservalue", "upvalueid",
      "upvaluejoin", "debug"}},
    {LUA_GNAME, {"dofile", "loadfile"}},
};

// Calls the library function that a wrapper below stands in front of.
int CallWrapped(lua_State* L)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// Lua does not verify bytecode, and a crafted binary chunk crashes the
// process: load compiles text only, whatever mode the script asks for.
int LoadTextOnly(lua_State* L)
{
    constexpr int ModeArgument = 3;
    if (lua_gettop(L) < ModeArgument)
        lua_settop(L, ModeArgument);
    lua_pushliteral(L, "t");
    lua_replace(L, ModeArgument);
    return CallWrapped(L);
}

// Scripts may open files, but none that is the console's input under another
// name (/dev/stdin, /proc/self/fd/0, the terminal), nor one whose opening or
// reading waits for a writer and so stalls the main thread (a FIFO). The
// memory devices (null, zero, random) stay open to them.
bool MayOpen(const char* path)
{
    constexpr unsigned MemoryDevices = 1;
    struct stat target;
    if (stat(path, &target) != 0)
        return true;
    if (S_ISCHR(target.st_mode))
        return major(target.st_rdev) == MemoryDevices;
    if (S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode))
        return false;
    struct stat input;
    return fstat(STDIN_FILENO, &input) != 0 || input.st_dev != target.st_dev || input.st_ino != target.st_ino;
}

int OpenAFile(lua_State* L)
{
    const char* path = luaL_checkstring(L, 1);
    if (!MayOpen(path))
    {
        errno = EPERM;
        return luaL_fileresult(L, 0, path);
    }
    return CallWrapped(L);
}

// io.lines and io.output open what they are given by name; io.lines without
// a name reads the standard input.
int LinesOfAFile(lua_State* L)
{
    const char* path = luaL_checkstring(L, 1);
    if (!MayOpen(path))
        return luaL_error(L, "cannot open file '%s' (%s)", path, std::strerror(EPERM));
    return CallWrapped(L);
}

int OutputToAFile(lua_State* L)
{
    const char* path = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    if (path && !MayOpen(path))
        return luaL_error(L, "cannot open file '%s' (%s)", path, std::strerror(EPERM));
    return CallWrapped(L);
}

constexpr CoroutineScriptVM::Texts LuaTexts = {
    "LuaVM",
    "LuaThread",
    "Thread.Pause must be called from within a thread.",
    "Thread.WaitUntil must be called from within a thread.",
};

struct WrappedFunction
{
    const char* library;
    const char* field;
    lua_CFunction wrapper;
};

const WrappedFunction WrappedLibraryFunctions[] = {
    {LUA_GNAME, "load", LoadTextOnly},
    {"io", "open", OpenAFile},
    {"io", "lines", LinesOfAFile},
    {"io", "output", OutputToAFile},
};

LuaVM::EngineSlots*& SlotsOf(lua_State* L)
{
    return *static_cast<LuaVM::EngineSlots**>(lua_getextraspace(L));
}

// The main engine of a state or of one of its script threads.
LuaVM* EngineOf(lua_State* L)
{
    return SlotsOf(L)->main;
}

std::string PopErrorText(lua_State* L)
{
    std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "unknown error";
    lua_pop(L, 1);
    return text;
}

// Lookups run in protected mode: a metamethod of the global table, or a
// global `debug` that cannot be indexed, must raise an error and not panic.
int LookupTraceback(lua_State* L)
{
    lua_getglobal(L, LUA_DBLIBNAME);
    lua_getfield(L, -1, "traceback");
    return 1;
}

// The name comes as a pointer to a std::string: making the Lua string may
// meet the memory budget, which must raise here and not outside any pcall.
int LookupGlobal(lua_State* L)
{
    const auto* name = static_cast<const std::string*>(lua_touserdata(L, 1));
    lua_getglobal(L, name->c_str());
    return 1;
}

// Indexes the value below the top with the key on top, leaving the result in
// place of both, when that value is a table without a metatable: then no
// metamethod can run and nothing can raise, so the lookups below need no
// protected call. False, leaving both, otherwise.
bool RawIndexWithoutMetamethods(lua_State* L)
{
    if (!lua_istable(L, -2))
        return false;
    if (lua_getmetatable(L, -2))
    {
        lua_pop(L, 1);
        return false;
    }
    lua_rawget(L, -2);
    lua_remove(L, -2);
    return true;
}

// Names up to this length make blocks far below those the memory budget
// refuses, so making their Lua string cannot raise either.
constexpr size_t MaxQuickNameLength = 64;

// LookupGlobal without a protected call, where the global table has no
// metatable; false, leaving the stack as it was, where it has one.

bool QuickGlobal(lua_State* L, const char* name, size_t length)
{
    if (length > MaxQuickNameLength)
        return false;
    lua_pushglobaltable(L);
    lua_pushlstring(L, name, length);
    if (RawIndexWithoutMetamethods(L))
        return true;
    lua_pop(L, 2);
    return false;
}

// The global `name` on top, the error text instead when its lookup raised.
bool PushGlobal(lua_State* L, const std::string& name)
{
    if (QuickGlobal(L, name.c_str(), std::strlen(name.c_str())))
        return true;
    lua_pushcfunction(L, LookupGlobal);
    lua_pushlightuserdata(L, const_cast<std::string*>(&name));
    return lua_pcall(L, 1, 1, 0) == LUA_OK;
}

// A value whose push can neither run script code nor meet the budget: no
// table, and no string long enough for the allocator to refuse.
bool IsQuickArgument(const ScriptContext::Argument& argument)
{
    constexpr size_t MaxQuickStringLength = 1024;
    switch (argument.type)
    {
    case ScriptContext::ArgumentType::Table:
    case ScriptContext::ArgumentType::Array: return false;
    case ScriptContext::ArgumentType::String:
        return std::get<std::string>(argument.value).size() <= MaxQuickStringLength;
    default: return true;
    }
}

struct ArgumentPush
{
    LuaVM* engine;
    const ScriptContext::ArgumentList* args;
};
}

// The state's allocator: small blocks through the thread's cache of freed
// ones, the rest from the heap, keeping the state's byte count. For a new block
// `oldSize` is a type tag, not a size. Inside a guarded call of its engine it
// refuses a large block that would take the state past the budget: one native
// call (a string.rep of gigabytes, a buffer or table doubling) would otherwise
// hold it all before the hook's next check. Anywhere else a refusal could meet
// no pcall and end the process; so could one of the small blocks that the
// server makes outside any pcall while a call runs (an error's text, a number
// turned into one), and those are left to the hook, which sees small blocks
// pile up within its next thousand instructions.
void* LuaVM::CountingAlloc(void* counter, void* block, size_t oldSize, size_t newSize)
{
    constexpr int64_t RefusableGrowth = 4096;
    auto& account = *static_cast<MemoryAccount*>(counter);
    SmallBlockCache& blocks = SmallBlockCache::OfThisThread();
    int64_t before = block ? static_cast<int64_t>(oldSize) : 0;
    if (newSize == 0)
    {
        blocks.Resize(block, oldSize, 0);
        account.bytes -= before;
        return nullptr;
    }
    int64_t growth = static_cast<int64_t>(newSize) - before;
    if (growth >= RefusableGrowth && CallGuard::IsOverMemoryBudget(account.bytes + growth) && account.engine &&
        CallGuard::GetRunningEngine() == account.engine)
    {
        account.engine->MarkOverBudget(false);
        return nullptr;
    }
    void* grown = blocks.Resize(block, block ? oldSize : 0, newSize);
    if (grown)
        account.bytes += growth;
    return grown;
}

namespace
{
// What the auxiliary library's own states do when an error meets no
// protected call: say so; Lua then ends the process.
int Panic(lua_State* L)
{
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error object is not a string";
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", text);
    return 0;
}
}

LuaVM::LuaVM(ScriptOwner* owner) : CoroutineScriptVM(owner, LuaTexts), releaseQueue(std::make_shared<ReleaseQueue<int>>())
{
    // The counting allocator makes every block of the state, from the first.
    memory.engine = this;
    state = lua_newstate(CountingAlloc, &memory, luaL_makeseed(nullptr));
    lua_atpanic(state, Panic);
    SlotsOf(state) = &slots;
    // A refused block raises Lua's memory error; its text names the budget.
    lua_setmemerrmsg(state, CallGuard::MemoryBudgetText().c_str());
    lua_setwarnf(state, Warn, this);
    // Most of what scripts make dies young: minor collections spare the
    // libraries and the prelude, which every full cycle would walk again.
    lua_gc(state, LUA_GCGEN);
    OpenLibraries();
    keys = MakeKeyStrings(state);
    lua_sethook(state, BudgetHook, LUA_MASKCOUNT, BudgetHookInterval);
    // The hook also looks at the return of every C function once the
    // deadline may have passed.
    lua_setcallcheck(state, BudgetWatch::GetDueFlag());
}

void LuaVM::Strand(lua_State* L, LuaVM& main)
{
    SlotsOf(L) = &main.strayed;
}

LuaVM::LuaVM(LuaVM& main)
    : CoroutineScriptVM(main), releaseQueue(main.releaseQueue), mainEngine(&main), keys(main.keys)
{
}

LuaVM::~LuaVM()
{
    if (state)
        CloseMain();
}

void LuaVM::CloseState()
{
    // Closing runs the finalizers still pending: script code, under a budget
    // like any other, so that stopping a resource always ends.
    CallGuard guard(this);
    lua_close(state);
    state = nullptr;
}

void LuaVM::OpenLibraries()
{
    for (const Library& library : OpenedLuaLibraries)
    {
        luaL_requiref(state, library.name, library.open, 1);
        lua_pop(state, 1);
    }
    for (const PrunedFields& pruned : PrunedLibraryFields)
    {
        if (std::string_view(pruned.library) == LUA_GNAME)
            lua_pushglobaltable(state);
        else
            lua_getglobal(state, pruned.library);
        if (lua_istable(state, -1))
            for (const char* field : pruned.fields)
            {
                lua_pushnil(state);
                lua_setfield(state, -2, field);
            }
        lua_pop(state, 1);
    }
    for (const WrappedFunction& wrapped : WrappedLibraryFunctions)
        WrapLibraryFunction(wrapped.library, wrapped.field, wrapped.wrapper);
}

void LuaVM::WrapLibraryFunction(const char* library, const char* field, lua_CFunction wrapper)
{
    if (std::string_view(library) == LUA_GNAME)
        lua_pushglobaltable(state);
    else
        lua_getglobal(state, library);
    if (lua_istable(state, -1))
    {
        lua_getfield(state, -1, field);
        if (lua_iscfunction(state, -1))
        {
            lua_pushcclosure(state, wrapper, 1);
            lua_setfield(state, -2, field);
        }
        else
            lua_pop(state, 1);
    }
    lua_pop(state, 1);
}

// Warnings go to the log. Once a call is over its budget every finalizer
// still to run fails at once, each with a warning: those only repeat the
// budget error, and there may be millions of them.
void LuaVM::Warn(void* engine, const char* piece, int toContinue)
{
    constexpr size_t MaxWarningLength = 4096;
    auto& self = *static_cast<LuaVM*>(engine);
    self.warning.append(piece, strnlen(piece, MaxWarningLength - std::min(self.warning.size(), MaxWarningLength)));
    if (toContinue)
        return;
    std::string text = std::move(self.warning);
    self.warning.clear();
    if (text == "@on" || text == "@off")
        self.warningsOn = text == "@on";
    else if (self.warningsOn && !text.starts_with('@') &&
             !(CallGuard::IsActive() && self.blownCall == CallGuard::GetOutermostCall()))
        spdlog::warn("[LuaVM] Lua warning in resource {}: {}", self.resourceName, text);
}

void LuaVM::MarkOverBudget(bool byTime)
{
    blownCall = CallGuard::GetOutermostCall();
    blownByTime = byTime;
    CallGuard::RaiseLimitExceeded(this);
}

void LuaVM::BudgetHook(lua_State* L, lua_Debug*)
{
    if (!CallGuard::IsActive())
        return;
    LuaVM* engine = EngineOf(L);
    uint64_t call = CallGuard::GetOutermostCall();
    if (engine->blownCall != call)
    {
        if (lua_gethookcount(L) != BudgetHookInterval)
            lua_sethook(L, BudgetHook, LUA_MASKCOUNT, BudgetHookInterval);
        if (CallGuard::IsDeadlinePassed())
            engine->MarkOverBudget(true);
        else if (CallGuard::IsOverMemoryBudget(engine->GetMemoryUsage()))
            engine->MarkOverBudget(false);
        else
            return;
    }
    // A script can catch the error with pcall; firing on every instruction
    // meets it again at once, outside any pcall it could hide in.
    if (lua_gethookcount(L) != 1)
        lua_sethook(L, BudgetHook, LUA_MASKCOUNT, 1);
    CallGuard::RaiseLimitExceeded(engine);
    luaL_error(L, "%s", (engine->blownByTime ? CallGuard::TimeBudgetText() : CallGuard::MemoryBudgetText()).c_str());
}

int LuaVM::NativeTrampoline(lua_State* L)
{
    auto* native = static_cast<const NativeFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (!native || !native->function)
        return 0;
    NativeError error;
    const int32_t result = NativeCall::Run(native->function, SlotsOf(L)->own, error);
    if (result >= 0)
        return std::min<int>(result, lua_gettop(L));
    // An error leaves the C function before the look that its return makes:
    // the hook has its turn here, and past the deadline raises the budget
    // error in place of the native's.
    if (*BudgetWatch::GetDueFlag())
        lua_pollhook(L);
    lua_settop(L, 0);
    lua_pushlstring(L, error.text.data(), error.text.size());
    return lua_error(L);
}

bool LuaVM::IsArgument(int index) const
{
    return index >= 1 && index <= lua_gettop(state);
}

std::string LuaVM::PositionPrefix()
{
    if (!lua_checkstack(state, 1))
        return {};
    luaL_where(state, 1);
    std::string prefix = lua_tostring(state, -1);
    lua_pop(state, 1);
    return prefix;
}

const char* LuaVM::ArgTypeName(int index) const
{
    if (!IsArgument(index))
        return "no value";
    if (lua_islightuserdata(state, index))
        return "light userdata";
    return luaL_typename(state, index);
}

void LuaVM::ArgError(int index, const std::string& detail)
{
    int number = index;
    const char* name = "?";
    lua_Debug debug;
    if (lua_getstack(state, 0, &debug) && lua_getinfo(state, "n", &debug))
    {
        if (debug.namewhat && std::string_view(debug.namewhat) == "method")
            --number;
        if (debug.name)
            name = debug.name;
    }
    NativeCall::RecordError(fmt::format("{}bad argument #{} to '{}' ({})", PositionPrefix(), number, name, detail));
}

void LuaVM::ArgTypeError(int index, const char* expected)
{
    ArgError(index, fmt::format("{} expected, got {}", expected, ArgTypeName(index)));
}

void LuaVM::ThrowError(const std::string& message)
{
    NativeCall::RecordError(PositionPrefix() + message);
}

bool LuaVM::EnsureStack(int slots)
{
    if (slots >= 0 && lua_checkstack(state, slots))
        return true;
    spdlog::error("[LuaVM] Not enough Lua stack space for {} more values in resource {}.", slots, resourceName);
    return false;
}

// The keys of the message handler's lookup, made once per state and kept in
// its registry, so that a call does not make them again.
LuaVM::KeyStrings LuaVM::MakeKeyStrings(lua_State* L)
{
    KeyStrings made;
    lua_pushliteral(L, LUA_DBLIBNAME);
    made.debug = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushliteral(L, "traceback");
    made.traceback = luaL_ref(L, LUA_REGISTRYINDEX);
    return made;
}

bool LuaVM::PushMessageHandler()
{
    if (!lua_checkstack(state, 3))
        return false;
    // LookupTraceback without a protected call where no metamethod is in the way.
    lua_pushglobaltable(state);
    lua_rawgeti(state, LUA_REGISTRYINDEX, keys.debug);
    if (!RawIndexWithoutMetamethods(state))
        lua_pop(state, 2);
    else
    {
        lua_rawgeti(state, LUA_REGISTRYINDEX, keys.traceback);
        if (RawIndexWithoutMetamethods(state))
        {
            if (lua_isfunction(state, -1))
                return true;
            lua_pop(state, 1);
            return false;
        }
        lua_pop(state, 2);
    }
    lua_pushcfunction(state, LookupTraceback);
    if (lua_pcall(state, 0, 1, 0) == LUA_OK && lua_isfunction(state, -1))
        return true;
    lua_pop(state, 1);
    return false;
}

void LuaVM::Initialize()
{
    for (const PreludeScript& script : GetPreludeScripts())
        if (script.scriptType == GetType())
        {
            const std::string& compiled = CompiledPrelude(script);
            if (compiled.empty())
                LoadScript(script.name, std::string(script.text));
            else
                LoadChunk(script.name, compiled, "b");
        }
}

namespace
{
int AppendDump(lua_State*, const void* bytes, size_t size, void* dump)
{
    static_cast<std::string*>(dump)->append(static_cast<const char*>(bytes), size);
    return 0;
}
}

// Every resource runs the same prelude: it is compiled once, and each engine
// loads the compiled form, which costs a fraction of compiling the text.
// Empty when the text does not compile, so that loading it reports why.
const std::string& LuaVM::CompiledPrelude(const PreludeScript& script)
{
    static std::unordered_map<std::string, std::string> compiled;
    auto [entry, added] = compiled.try_emplace(script.name);
    if (!added)
        return entry->second;
    lua_State* L = luaL_newstate();
    std::string chunkName = std::string("@") + script.name;
    if (L && luaL_loadbufferx(L, script.text.data(), script.text.size(), chunkName.c_str(), "t") == LUA_OK &&
        lua_dump(L, AppendDump, &entry->second, 0) != 0)
        entry->second.clear();
    if (L)
        lua_close(L);
    return entry->second;
}

bool LuaVM::LoadScript(const std::string& name, const std::string& source)
{
    return LoadChunk(name, source, "t");
}

bool LuaVM::LoadChunk(const std::string& name, const std::string& source, const char* mode)
{
    CallGuard guard(mainEngine);
    int top = lua_gettop(state);
    int handler = PushMessageHandler() ? lua_gettop(state) : 0;
    std::string chunkName = "@" + name;
    bool loaded = false;
    if (!lua_checkstack(state, 1))
        spdlog::error("[LuaVM] Error parsing script {} in resource {}: {}", name, resourceName, "stack overflow");
    else if (luaL_loadbufferx(state, source.data(), source.size(), chunkName.c_str(), mode) != LUA_OK)
        spdlog::error("[LuaVM] Error parsing script {} in resource {}: {}", name, resourceName, PopErrorText(state));
    else if (lua_pcall(state, 0, 0, handler) != LUA_OK)
        spdlog::error("[LuaVM] Error loading script {} in resource {}: {}", name, resourceName, PopErrorText(state));
    else
        loaded = true;
    lua_settop(state, top);
    return loaded;
}

bool LuaVM::CallFunction(int nargs, int nresults)
{
    CallGuard guard(mainEngine);
    int top = lua_gettop(state);
    if (nargs < 0 || nresults < 0 || top < nargs + 1)
    {
        spdlog::error("[LuaVM] Failed to call function in resource {}:\n\t{}", resourceName, "no function to call");
        return false;
    }
    int function = top - nargs;
    if (!EnsureStack(nresults + 2))
    {
        lua_settop(state, function - 1);
        return false;
    }
    int handler = 0;
    if (PushMessageHandler())
    {
        lua_insert(state, function);
        handler = function;
    }
    bool called = lua_pcall(state, nargs, nresults, handler) == LUA_OK;
    if (!called)
        spdlog::error("[LuaVM] Failed to call function in resource {}:\n\t{}", resourceName, PopErrorText(state));
    if (handler)
        lua_remove(state, handler);
    return called;
}

bool LuaVM::CallFunctionByName(const std::string& name, const ScriptContext::ArgumentList& args,
                               ScriptContext::ArgumentList* results)
{
    CallGuard guard(mainEngine);
    int top = lua_gettop(state);
    if (args.size() > static_cast<size_t>(INT_MAX / 2) || !EnsureStack(static_cast<int>(args.size()) + 4))
        return false;
    int handler = PushMessageHandler() ? lua_gettop(state) : 0;
    if (!PushGlobal(state, name))
    {
        spdlog::error("[LuaVM] Error in function {} of resource {}:\n\t{}", name, resourceName, PopErrorText(state));
        lua_settop(state, top);
        return false;
    }
    if (lua_isnil(state, -1))
    {
        lua_settop(state, top);
        return false;
    }
    ArgumentPush push{this, &args};
    if (std::all_of(args.begin(), args.end(), IsQuickArgument))
        for (const ScriptContext::Argument& argument : args)
            PushValue(argument);
    else if (lua_pushcfunction(state, PushArguments), lua_pushlightuserdata(state, &push),
             lua_pcall(state, 1, LUA_MULTRET, 0) != LUA_OK)
    {
        spdlog::error("[LuaVM] Error in function {} of resource {}:\n\t{}", name, resourceName, PopErrorText(state));
        lua_settop(state, top);
        return false;
    }
    if (lua_pcall(state, static_cast<int>(args.size()), LUA_MULTRET, handler) != LUA_OK)
    {
        spdlog::error("[LuaVM] Error in function {} of resource {}:\n\t{}", name, resourceName, PopErrorText(state));
        lua_settop(state, top);
        return false;
    }
    if (results)
    {
        ScriptContext::ReadBudget budget;
        for (int index = (handler ? handler : top) + 1; index <= lua_gettop(state); ++index)
            ReadValue(index, results->emplace_back(), 0, budget);
    }
    lua_settop(state, top);
    return true;
}

// Pushes the arguments of an export call inside a pcall: a value that meets
// the memory budget then fails the call instead of the process.
int LuaVM::PushArguments(lua_State* L)
{
    const auto* push = static_cast<const ArgumentPush*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    luaL_checkstack(L, static_cast<int>(push->args->size()), "too many arguments");
    for (const ScriptContext::Argument& argument : *push->args)
        push->engine->PushValue(argument);
    return static_cast<int>(push->args->size());
}

void LuaVM::RegisterNamespace(NativeRegistry::const_iterator first, NativeRegistry::const_iterator last)
{
    if (first == last)
        return;
    const std::string& nameSpace = first->first;
    if (!lua_checkstack(state, 4))
    {
        spdlog::error("[LuaVM] Not enough Lua stack space to register namespace {}.", nameSpace);
        return;
    }
    lua_createtable(state, 0, static_cast<int>(std::distance(first, last)));
    for (auto entry = first; entry != last; ++entry)
    {
        lua_pushlightuserdata(state, const_cast<NativeFunction*>(entry->second));
        lua_pushcclosure(state, NativeTrampoline, 1);
        lua_setfield(state, -2, entry->second->name.c_str());
    }
    // A raw store: no script metamethod may run outside a protected call.
    lua_pushglobaltable(state);
    lua_pushlstring(state, nameSpace.data(), nameSpace.size());
    lua_pushvalue(state, -3);
    lua_rawset(state, -3);
    lua_pop(state, 2);
}

bool LuaVM::PushFunction(const ScriptFunctionPtr& handle)
{
    const LuaFunctionHandle* function = LuaFunctionHandle::Of(handle, releaseQueue);
    if (!function || !EnsureStack(1))
        return false;
    lua_rawgeti(state, LUA_REGISTRYINDEX, function->GetRef());
    if (lua_isfunction(state, -1))
        return true;
    lua_pop(state, 1);
    return false;
}

int64_t LuaVM::GetMemoryUsage()
{
    if (!state)
        return 0;
    // Script threads share the main state's allocator and so its count.
    void* account = nullptr;
    lua_getallocf(state, &account);
    return static_cast<const MemoryAccount*>(account)->bytes;
}

int LuaVM::CreateThread()
{
    if (!lua_isfunction(state, 1))
    {
        ArgTypeError(1, "function");
        return -1;
    }
    auto thread = std::make_unique<LuaThread>(*mainEngine, state);
    if (!thread->IsReady())
    {
        ThrowError("Not enough Lua stack space to start a thread.");
        return -1;
    }
    return AddThread(std::move(thread));
}

void LuaVM::DrainReleaseQueue()
{
    if (!releaseQueue || !state)
        return;
    releaseQueue->DrainIfAny(drainedAt, [this](int ref) { luaL_unref(state, LUA_REGISTRYINDEX, ref); });
}
