// Hooks of the Lua library as the server patches it, seen from a host of the
// plain Lua interface: finalizers are watched by the hooks of the code they
// interrupt, and the count hook that the libraries' long loops give a turn
// keeps the contract of stock Lua for a host that yields from it.
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

namespace
{
struct StateCloser
{
    void operator()(lua_State* L) const { lua_close(L); }
};
using State = std::unique_ptr<lua_State, StateCloser>;

State NewState()
{
    State L(luaL_newstate());
    luaL_openlibs(L.get());
    return L;
}

void RunChunk(lua_State* L, const char* code)
{
    ASSERT_EQ(luaL_dostring(L, code), LUA_OK) << lua_tostring(L, -1);
}

int64_t GlobalInteger(lua_State* L, const char* name)
{
    lua_getglobal(L, name);
    int64_t value = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return value;
}

struct HookCalls
{
    int calls = 0;
    int depth = 0;
    int deepest = 0;
};
HookCalls collecting;

// A hook that collects garbage runs the finalizers that are due, inside it.
void CollectingHook(lua_State* L, lua_Debug*)
{
    ++collecting.calls;
    collecting.deepest = std::max(collecting.deepest, ++collecting.depth);
    lua_gc(L, LUA_GCCOLLECT);
    --collecting.depth;
}
}

TEST(LuaHookTest, AFinalizerThatAHookRunsDoesNotEnterTheHookAgain)
{
    State L = NewState();
    RunChunk(L.get(), "finalized = 0\n"
                 "for i = 1, 20 do\n"
                 "  setmetatable({}, {__gc = function()\n"
                 "    local n = 0 for j = 1, 1000 do n = n + j end finalized = finalized + 1 end})\n"
                 "end");
    collecting = {};
    lua_sethook(L.get(), CollectingHook, LUA_MASKCOUNT, 100);
    RunChunk(L.get(), "for i = 1, 1000 do end");
    lua_sethook(L.get(), nullptr, 0, 0);
    EXPECT_EQ(GlobalInteger(L.get(), "finalized"), 20);
    EXPECT_GT(collecting.calls, 0);
    EXPECT_EQ(collecting.deepest, 1);
}

namespace
{
// How a host time-slices its coroutines: the count hook yields wherever Lua
// lets it.
void SlicingHook(lua_State* L, lua_Debug*)
{
    if (lua_isyieldable(L))
        lua_yield(L, 0);
}

// A careless host: the hook yields wherever it is called.
void YieldingHook(lua_State* L, lua_Debug*)
{
    lua_yield(L, 0);
}

// Loops inside the libraries' C functions that give the count hook its
// turn many times over; each chunk then checks its answer, in a loop long
// enough for the hook to fire again.
struct LongLoop
{
    const char* name;
    const char* chunk;
};

constexpr LongLoop LongLoops[] = {
    {"table.sort", "local t = {}\n"
                   "for i = 1, 100000 do t[i] = (i * 7919) % 100003 end\n"
                   "table.sort(t)\n"
                   "returned = 1\n"
                   "right = 1\n"
                   "for i = 2, #t do if t[i - 1] > t[i] then right = 0 end end\n"
                   "return 'finished'"},
    {"string.find", "local s, e = string.find(string.rep('a', 100000) .. 'b', '.-b')\n"
                    "returned = 1\n"
                    "right = (s == 1 and e == 100001) and 1 or 0\n"
                    "for i = 1, 100000 do end\n"
                    "return 'finished'"},
};

struct Slices
{
    int status = LUA_OK;
    std::string result;
    int yieldsAfterReturn = 0;
};

// Resumes a coroutine running `chunk` under `hook` until it ends.
Slices RunSliced(lua_State* L, lua_Hook hook, const char* chunk)
{
    constexpr int MaxResumes = 1'000'000;
    Slices slices;
    lua_State* co = lua_newthread(L);
    lua_sethook(co, hook, LUA_MASKCOUNT, 1000);
    EXPECT_EQ(luaL_loadstring(co, chunk), LUA_OK);
    for (int i = 0; i < MaxResumes; ++i)
    {
        int results = 0;
        slices.status = lua_resume(co, L, 0, &results);
        if (slices.status != LUA_YIELD)
            break;
        lua_pop(co, results);
        if (GlobalInteger(L, "returned") != 0)
            ++slices.yieldsAfterReturn;
    }
    if (lua_type(co, -1) == LUA_TSTRING)
        slices.result = lua_tostring(co, -1);
    lua_pop(L, 1);
    return slices;
}
}

TEST(LuaHookTest, ACountHookThatYieldsSlicesACoroutineThroughTheLibrariesLongLoops)
{
    for (const LongLoop& loop : LongLoops)
    {
        SCOPED_TRACE(loop.name);
        State L = NewState();
        Slices slices = RunSliced(L.get(), SlicingHook, loop.chunk);
        EXPECT_EQ(slices.status, LUA_OK) << slices.result;
        EXPECT_EQ(slices.result, "finished");
        EXPECT_EQ(GlobalInteger(L.get(), "right"), 1);
        // Hooks went on firing after the loop in C.
        EXPECT_GT(slices.yieldsAfterReturn, 0);
    }
}

TEST(LuaHookTest, AYieldInsideTheLibrariesLongLoopsIsRefusedWithAnError)
{
    // The C function could not be resumed half-way: the yield fails, as a
    // yield across any other C call does, instead of leaving its work undone.
    for (const LongLoop& loop : LongLoops)
    {
        SCOPED_TRACE(loop.name);
        State L = NewState();
        Slices slices = RunSliced(L.get(), YieldingHook, loop.chunk);
        EXPECT_EQ(slices.status, LUA_ERRRUN);
        EXPECT_NE(slices.result.find("attempt to yield across a C-call boundary"), std::string::npos)
            << slices.result;
        EXPECT_EQ(GlobalInteger(L.get(), "returned"), 0);
    }
}
