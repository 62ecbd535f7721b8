// The floor under the server's Lua round: the round's resources, each in a Lua
// state of its own that runs the server's own prelude texts first, stepped by
// a scheduler of timer threads on ticks 10 ms apart, as the server's main loop
// steps them. Its natives do the least that the prelude and the round need: an
// export or event call goes straight into the next state, with the numbers it
// carries copied across. What a round costs here is what states of their own
// and the prelude cost with no server around them; the benchmark prints it
// beside the server's figure and the bare interpreter's.
//
// usage: lua_round_floor PRELUDE RESOURCES COUNT TICKS hot|paced
//   PRELUDE holds exports.lua and timer.lua, RESOURCES bench000.lua onwards.
//   hot: the ticks follow one another; paced: each tick's rounds are followed
//   by a sleep of 10 ms, as the server's main loop sleeps after its tick.
// It prints what each resource's handler of "bench:report" logs, then
// "spent <seconds>", the time spent in the ticks' rounds.
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include "round_floor.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
struct TimerThread
{
    lua_State* thread;
    lua_State* owner;
    long wakeTime;
    bool alive;
};

struct Floor
{
    std::vector<lua_State*> states;
    std::unordered_map<std::string, lua_State*> byName;
    std::unordered_map<std::string, std::vector<std::pair<lua_State*, int>>> handlers;
    std::vector<TimerThread> threads;
    // The clock of the scripts, in milliseconds.
    long now = 0;
};

Floor world;

// Each thread carries its index in the table in its extra space, so that a
// pause finds its record without a search.
size_t& ThreadIndex(lua_State* thread)
{
    return *static_cast<size_t*>(lua_getextraspace(thread));
}

lua_State* MainThreadOf(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

int Create(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* thread = lua_newthread(L);
    luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, 1);
    lua_xmove(L, thread, 1);
    ThreadIndex(thread) = world.threads.size();
    world.threads.push_back({thread, MainThreadOf(L), world.now, true});
    lua_pushinteger(L, static_cast<lua_Integer>(world.threads.size()));
    return 1;
}

int Pause(lua_State* L)
{
    world.threads[ThreadIndex(L)].wakeTime = world.now + static_cast<long>(luaL_checkinteger(L, 1));
    return lua_yield(L, 0);
}

TimerThread* ThreadById(lua_State* L)
{
    lua_Integer id = luaL_checkinteger(L, 1);
    if (id < 1 || id > static_cast<lua_Integer>(world.threads.size()))
        return nullptr;
    return &world.threads[static_cast<size_t>(id - 1)];
}

int IsAlive(lua_State* L)
{
    TimerThread* thread = ThreadById(L);
    lua_pushboolean(L, thread != nullptr && thread->alive);
    return 1;
}

int Kill(lua_State* L)
{
    if (TimerThread* thread = ThreadById(L))
        thread->alive = false;
    return 0;
}

int GetTime(lua_State* L)
{
    lua_pushinteger(L, world.now);
    return 1;
}

int Log(lua_State* L)
{
    std::printf("%s\n", luaL_tolstring(L, 1, nullptr));
    return 0;
}

lua_State* StateNamed(lua_State* L, int index)
{
    size_t length;
    const char* name = luaL_checklstring(L, index, &length);
    auto found = world.byName.find(std::string(name, length));
    return found == world.byName.end() ? nullptr : found->second;
}

int GetState(lua_State* L)
{
    lua_pushstring(L, StateNamed(L, 1) != nullptr ? "started" : "stopped");
    return 1;
}

void CopyNumber(lua_State* from, int index, lua_State* to)
{
    if (lua_isinteger(from, index))
        lua_pushinteger(to, lua_tointeger(from, index));
    else if (lua_isnumber(from, index))
        lua_pushnumber(to, lua_tonumber(from, index));
    else
        lua_pushnil(to);
}

// Pushes onto `to` the numbers of the array at `index` of `from`.
int CopyArray(lua_State* from, int index, lua_State* to)
{
    if (!lua_istable(from, index))
        return 0;
    lua_Integer count = luaL_len(from, index);
    for (lua_Integer i = 1; i <= count; ++i)
    {
        lua_rawgeti(from, index, i);
        CopyNumber(from, -1, to);
        lua_pop(from, 1);
    }
    return static_cast<int>(count);
}

int Call(lua_State* L)
{
    lua_State* target = StateNamed(L, 1);
    const char* function = luaL_checkstring(L, 2);
    if (target == nullptr)
        return 0;
    int base = lua_gettop(target);
    lua_getglobal(target, function);
    if (lua_pcall(target, CopyArray(L, 3, target), LUA_MULTRET, 0) != LUA_OK)
    {
        lua_settop(target, base);
        return 0;
    }
    int results = lua_gettop(target) - base;
    for (int i = 1; i <= results; ++i)
        CopyNumber(target, base + i, L);
    lua_settop(target, base);
    return results;
}

int Subscribe(lua_State* L)
{
    const char* event = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    int handler = luaL_ref(L, LUA_REGISTRYINDEX);
    world.handlers[event].push_back({MainThreadOf(L), handler});
    return 0;
}

int Raise(lua_State* L)
{
    size_t length;
    const char* event = luaL_checklstring(L, 1, &length);
    auto found = world.handlers.find(std::string(event, length));
    if (found == world.handlers.end())
        return 0;
    for (auto [target, handler] : found->second)
    {
        lua_rawgeti(target, LUA_REGISTRYINDEX, handler);
        if (lua_pcall(target, CopyArray(L, 2, target), 0, 0) != LUA_OK)
            lua_pop(target, 1);
    }
    return 0;
}

void Register(lua_State* L, const char* name, std::initializer_list<luaL_Reg> natives)
{
    lua_newtable(L);
    for (const luaL_Reg& native : natives)
    {
        lua_pushcfunction(L, native.func);
        lua_setfield(L, -2, native.name);
    }
    lua_setglobal(L, name);
}

void RunFile(lua_State* L, const std::string& path)
{
    std::string text = RoundFloor::ReadFile(path);
    if (luaL_loadbuffer(L, text.data(), text.size(), path.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
    {
        std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
        std::exit(1);
    }
}

// A state as the server makes one: generational collection, the standard
// libraries, the natives, then the prelude.
lua_State* NewState(const std::string& prelude)
{
    lua_State* L = luaL_newstate();
    lua_gc(L, LUA_GCGEN);
    luaL_openlibs(L);
    Register(L, "Thread", {{"Create", Create}, {"Pause", Pause}, {"IsAlive", IsAlive}, {"Kill", Kill}});
    Register(L, "System", {{"GetTime", GetTime}});
    Register(L, "Console", {{"Log", Log}});
    Register(L, "Resource", {{"GetState", GetState}, {"Call", Call}});
    Register(L, "Events", {{"Subscribe", Subscribe}, {"Call", Raise}});
    RunFile(L, prelude + "/exports.lua");
    RunFile(L, prelude + "/timer.lua");
    return L;
}

void StepThreads()
{
    // A thread that a round creates is stepped from the next tick on.
    size_t count = world.threads.size();
    for (size_t i = 0; i < count; ++i)
    {
        TimerThread& thread = world.threads[i];
        if (!thread.alive || thread.wakeTime > world.now)
            continue;
        int results = 0;
        int status = lua_resume(thread.thread, thread.owner, 0, &results);
        lua_pop(thread.thread, results);
        if (status != LUA_YIELD)
            world.threads[i].alive = false;
    }
}

void Report()
{
    auto found = world.handlers.find("bench:report");
    if (found == world.handlers.end())
        return;
    for (auto [target, handler] : found->second)
    {
        lua_rawgeti(target, LUA_REGISTRYINDEX, handler);
        lua_pcall(target, 0, 0, 0);
    }
}
}

int main(int argc, char** argv)
{
    const RoundFloor::Options options = RoundFloor::ReadOptions(argc, argv);
    for (int i = 0; i < options.count; ++i)
    {
        world.states.push_back(NewState(options.prelude));
        world.byName[RoundFloor::ResourceName(i)] = world.states.back();
    }
    for (int i = 0; i < options.count; ++i)
        RunFile(world.states[static_cast<size_t>(i)], options.resources + "/" + RoundFloor::ResourceName(i) + ".lua");
    double spent = RoundFloor::RunTicks(options, world.now, StepThreads);
    Report();
    std::printf("spent %.9f\n", spent);
    for (lua_State* state : world.states)
        lua_close(state);
    return 0;
}
