// LuaThread: creating the coroutine, pausing and waiting (both yield out of the
// running native), the condition check and one resume step.
#include "script/LuaThread.h"

#include <algorithm>

#include <lauxlib.h>
#include <lua.h>
#include <spdlog/spdlog.h>

#include "script/CallGuard.h"

namespace
{
std::string ErrorText(lua_State* L, const char* fallback)
{
    return lua_isstring(L, -1) ? lua_tostring(L, -1) : fallback;
}

// Thread.WaitUntil goes on here when the thread is resumed: a value above the
// stack of the yield is the error of the condition, raised at the wait.
int WaitUntilContinuation(lua_State* L, int, lua_KContext height)
{
    if (lua_gettop(L) > static_cast<int>(height))
        return lua_error(L);
    return 0;
}
}

LuaThread::LuaThread(LuaVM& main, lua_State* source)
    : LuaVM(main), parent(&main), threadRef(LUA_NOREF), conditionRef(LUA_NOREF)
{
    int count = lua_gettop(source);
    if (!lua_checkstack(source, 1))
        return;
    state = lua_newthread(source);
    slots = {&main, this};
    *static_cast<EngineSlots**>(lua_getextraspace(state)) = &slots;
    lua_sethook(state, BudgetHook, LUA_MASKCOUNT, BudgetHookInterval);
    threadRef = luaL_ref(source, LUA_REGISTRYINDEX);
    // A new coroutine has a small stack; the values must fit before they move.
    if (!lua_checkstack(state, count))
        return;
    lua_xmove(source, state, count);
    ready = true;
}

LuaThread::~LuaThread()
{
    if (state)
        Strand(state, *parent);
    ReleaseCondition();
    ReleaseThreadRef();
}

int LuaThread::PauseThread(int64_t milliseconds)
{
    // Where the thread cannot yield, Lua raises its own error and the pause
    // must leave nothing behind.
    if (lua_isyieldable(state))
        pauseMs = milliseconds;
    return lua_yield(state, 0);
}

int LuaThread::WaitUntil()
{
    if (!lua_isfunction(state, 1))
    {
        ArgTypeError(1, "function");
        return -1;
    }
    if (!lua_isyieldable(state))
        return lua_yield(state, 0);
    if (!lua_checkstack(state, 1))
    {
        ThrowError("Not enough Lua stack space to wait.");
        return -1;
    }
    ReleaseCondition();
    lua_pushvalue(state, 1);
    conditionRef = luaL_ref(state, LUA_REGISTRYINDEX);
    pauseMs = 0;
    return lua_yieldk(state, 0, lua_gettop(state), WaitUntilContinuation);
}

bool LuaThread::CheckWaitCondition(int& resumeArgs)
{
    lua_State* main = parent->GetState();
    if (!lua_checkstack(main, 1) || !lua_checkstack(state, 1))
        return false;
    int top = lua_gettop(main);
    lua_rawgeti(main, LUA_REGISTRYINDEX, conditionRef);
    if (lua_pcall(main, 0, 1, 0) != LUA_OK)
    {
        // The text moves over as it is: a copy could meet the memory budget
        // here, outside any pcall, and end the process.
        if (!lua_isstring(main, -1))
        {
            lua_pop(main, 1);
            lua_pushliteral(main, "error in Thread.WaitUntil condition");
        }
        lua_xmove(main, state, 1);
        lua_settop(main, top);
        ReleaseCondition();
        resumeArgs = 1;
        return true;
    }
    bool holds = lua_toboolean(main, -1);
    lua_settop(main, top);
    if (!holds)
        return false;
    ReleaseCondition();
    resumeArgs = 0;
    return true;
}

int64_t LuaThread::GetDueMs() const
{
    if (conditionRef == LUA_NOREF && pauseMs > 0)
        return lastYieldMs + pauseMs;
    return INT64_MIN;
}

bool LuaThread::Step(StepClock& clock)
{
    CallGuard guard(parent);
    int resumeArgs = 0;
    if (conditionRef != LUA_NOREF)
    {
        bool due = CheckWaitCondition(resumeArgs);
        clock.Advance();
        if (!due)
            return true;
    }
    if (!started)
    {
        started = true;
        resumeArgs = std::max(lua_gettop(state) - 1, 0);
    }
    int results = 0;
    int status = lua_resume(state, parent->GetState(), resumeArgs, &results);
    clock.Advance();
    if (status == LUA_YIELD)
    {
        if (pauseMs > 0)
            lastYieldMs = clock.Now();
        lua_pop(state, results);
        return true;
    }
    if (status != LUA_OK)
    {
        std::string error = ErrorText(state, "");
        spdlog::error("[LuaVM] Error in thread (resource {}): {}", resourceName, error);
        std::optional<std::string> closeError = CloseCoroutine();
        if (closeError && *closeError != error)
            spdlog::error("[LuaVM] Error in thread (resource {}): {}", resourceName, *closeError);
    }
    ReleaseThreadRef();
    return false;
}

void LuaThread::Close()
{
    if (!started)
        return;
    if (std::optional<std::string> error = CloseCoroutine())
        spdlog::error("[LuaVM] Error in thread (resource {}): {}", resourceName, *error);
}

std::optional<std::string> LuaThread::CloseCoroutine()
{
    // To-be-closed variables are script code, under the budget like the rest.
    CallGuard guard(parent);
    if (lua_closethread(state, parent->GetState()) == LUA_OK)
        return std::nullopt;
    std::string error = ErrorText(state, "");
    lua_settop(state, 0);
    return error;
}

void LuaThread::ReleaseThreadRef()
{
    if (threadRef == LUA_NOREF)
        return;
    luaL_unref(parent->GetState(), LUA_REGISTRYINDEX, threadRef);
    threadRef = LUA_NOREF;
}

void LuaThread::ReleaseCondition()
{
    if (conditionRef == LUA_NOREF)
        return;
    luaL_unref(parent->GetState(), LUA_REGISTRYINDEX, conditionRef);
    conditionRef = LUA_NOREF;
}
