// LuaThrow: how the Lua library, compiled as C++, leaves a running call; it
// is put before the library's own choice when its call machinery (ldo.c) is
// compiled. Errors stay C++ exceptions, so that they unwind the destructors
// of the natives they pass through. A yield jumps back to its resume with
// _longjmp instead: every timer is a script thread that pauses after each
// call, and unwinding an exception costs more than the rest of a timer's
// step. A yield passes only Lua's own frames and those of the native that
// yields (Thread.Pause and Thread.WaitUntil, LuaThread), which hold nothing
// with a destructor at that point.
#pragma once

#include <setjmp.h>

#define LUAI_THROW(L, c)                  \
    do                                    \
    {                                     \
        if ((c)->status == LUA_YIELD)     \
            _longjmp((c)->b, 1);          \
        throw(c);                         \
    } while (0)

#define LUAI_TRY(L, c, f, ud)             \
    if (_setjmp((c)->b) == 0)             \
    {                                     \
        try                               \
        {                                 \
            (f)(L, ud);                   \
        }                                 \
        catch (lua_longjmp * thrown)      \
        {                                 \
            if (thrown != (c))            \
                throw;                    \
        }                                 \
        catch (...)                       \
        {                                 \
            (c)->status = -1;             \
        }                                 \
    }
