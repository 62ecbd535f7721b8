// NativeCall: the one protocol of a call from a script into a native, the same
// in every engine. The engine's trampoline knows its engine and hands it to
// NativeCall::Run, which clears the error an earlier native left, runs the
// native, and on failure gives the text to raise: the one the native recorded
// (ScriptVM::ThrowError, a getter that refused its argument) or the fallback.
// Each engine only raises the text its own way, after the check that every
// return of a call into C makes: past the deadline, the budget error instead. There is one pending error for
// the process: natives run on the main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "script/NativeFunction.h"

inline constexpr const char* NativeFailedText = "Script function failed.";

struct NativeError
{
    std::string text;
    // False when the native failed without saying why: the text is the fallback.
    bool recorded = false;
};

class NativeCall
{
public:
    // The native's answer: its count of pushed results, an engine's own
    // signal (a Squirrel thread's suspension), or -1 with `error` set; 0
    // without running it when there is no engine (a script thread's state
    // that outlived its engine: no result and no error).
    static int32_t Run(NativeEntry native, ScriptVM* engine, NativeError& error);

    // What the engines' error paths record while a native runs.
    static void RecordError(std::string text);
};
