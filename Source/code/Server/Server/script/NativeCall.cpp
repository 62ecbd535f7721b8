// NativeCall: the pending error of the running native and the protocol of a
// native call.
#include "script/NativeCall.h"

#include <utility>

#include "script/CallGuard.h"

namespace
{
NativeError pendingError;
}

int32_t NativeCall::Run(NativeEntry native, ScriptVM* engine, NativeError& error)
{
    if (!engine || !native)
        return 0;
    // A text left by an earlier native must never be raised by this one.
    pendingError = {};
    const int32_t result = native(*engine);
    // Results, or an engine's own signal (a Squirrel thread's suspension),
    // which is no failure.
    if (result != -1)
        return result;
    // A native that fails past the deadline (a statement or a request cut
    // short by it) fails for the budget: the look raises the watch's flag, so
    // that the engine's check as the native returns raises the budget error
    // and not the native's own text, which a script could catch and go on.
    CallGuard::IsDeadlinePassed();
    error = pendingError.recorded ? std::move(pendingError) : NativeError{NativeFailedText, false};
    pendingError = {};
    return result;
}

void NativeCall::RecordError(std::string text)
{
    pendingError = {std::move(text), true};
}
