// Native: the one adapter between a native's body and the NativeEntry the
// registry holds. The engine's trampoline passes the calling engine (see
// script/NativeCall.h), so a body starts with its own work. An engine that is
// closing refuses every native with a script error, before the body.
//
// How to write a native:
//
//     namespace
//     {
//     int32_t PlayerGetName(ScriptVM& vm)
//     {
//         int32_t id = 0;
//         if (!vm.GetInt(1, id))
//             return -1;
//         const Client* client = FindClient(id);  // the file's own lookup
//         if (!client)
//         {
//             vm.ThrowError(fmt::format("Client with ID {} doesn't exist.", id));
//             return -1;
//         }
//         vm.PushString(client->name);
//         return 1;
//     }
//
//     NativeFunction playerGetName("Player", "GetName", Native<PlayerGetName>);
//     }
//
// - The body and its registration live in the file beside the component they
//   expose, inside an anonymous namespace. A namespace is registered from one
//   file only: two files registering the same name merge into one namespace.
//   The natives of a file may share one table of NativeFunction.
// - Arguments: the getters of ScriptVM, by 1-based index. A getter that refuses
//   its argument has already recorded the script error: return -1 at once. An
//   optional argument is read only when vm.GetArgCount() reaches its index;
//   any script value, lists and tables included, is read with
//   ScriptContext::Argument or ScriptContext::ArgumentList.
// - Misuse (an unknown id, a value out of range): vm.ThrowError with a short
//   sentence that ends in a full stop, then return -1. ThrowError only records
//   the text and unwinds nothing: the script sees it when the body returns -1,
//   and never when the body returns anything else.
// - Results: push them with the pushers and return how many were pushed (0 for
//   none); push exactly the values counted. Where several values are wanted and
//   !vm.SupportsMultipleReturns(), return one array instead: vm.NewArray(), then
//   each value pushed and vm.SetIndex at positions 1, 2, 3, ... in that order.
// - A script function kept past the call (a handler, a callback) is a
//   ScriptFunctionPtr from vm.GetFunction, never a reference into the engine;
//   it is called later on the main thread through vm.PushFunction and
//   vm.CallFunction.
// - Natives run on the main thread and touch no engine's own types.
#pragma once

#include <cstdint>

#include "script/NativeFunction.h"
#include "script/ScriptVM.h"

using NativeBody = int32_t (*)(ScriptVM& vm);

inline constexpr const char* ClosingEngineError = "The resource's scripts are being stopped.";

template <NativeBody Body>
int32_t Native(ScriptVM& vm)
{
    if (vm.IsClosing())
    {
        vm.ThrowError(ClosingEngineError);
        return -1;
    }
    return Body(vm);
}
