// NativeCall: the pending error of the running native and the protocol of a
// native call.
#include "script/NativeCall.h"

#include <utility>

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
    error = pendingError.recorded ? std::move(pendingError) : NativeError{NativeFailedText, false};
    pendingError = {};
    return result;
}

void NativeCall::RecordError(std::string text)
{
    pendingError = {std::move(text), true};
}
