// SquirrelVM: machine set-up, print and error output, natives, loading and
// calling, the release queue and the stepping of script threads. Value
// conversion lives in SquirrelVMValues.cpp.
#include "script/SquirrelVM.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>
#include <sqstdaux.h>
#include <sqstdio.h>
#include <sqstdmath.h>
#include <sqstdstring.h>
#include <sqstdsystem.h>

#include "script/NativeCall.h"
#include "script/SquirrelThread.h"
#include "script/prelude/PreludeScripts.h"

namespace
{
constexpr SQInteger InitialStackSize = 1024;

constexpr CoroutineScriptVM::Texts SquirrelTexts = {
    "SquirrelVM",
    "SquirrelThread",
    "PauseThread must be called from within a thread.",
    "Thread.WaitUntil must be called from within a thread.",
};
constexpr size_t PrintBufferSize = 2048;

using LibraryOpener = SQRESULT (*)(HSQUIRRELVM v);

constexpr LibraryOpener OpenedSquirrelLibraries[] = {
    sqstd_register_stringlib,
    sqstd_register_mathlib,
    sqstd_register_iolib,
    sqstd_register_systemlib,
};

// The base library's newthread makes machines that no engine knows: natives
// called inside them would find no engine, and nothing would ever step them.
// Script threads are made with Thread.Create. Its suspend would stop the
// resource's own machine in the middle of a call from the server, which then
// never starts a script thread again; threads pause with Thread.Pause.
constexpr const char* RemovedBaseFunctions[] = {"newthread", "suspend"};

// The loaders that would also read a compiled closure from a file: Squirrel
// does not verify compiled code, and a crafted file crashes the process.
constexpr const char* GuardedFileLoaders[] = {"loadfile", "dofile"};

// The library's error handlers print in pieces, each with its own line
// breaks; one log line each, without the breaks at its ends.
std::string_view TrimLineBreaks(std::string_view text)
{
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// What the print and error functions write, cut to the buffer (2047
// characters and the terminator), without the line breaks at its ends.
std::string_view FormatPrinted(char (&buffer)[PrintBufferSize], const SQChar* format, va_list arguments)
{
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    return TrimLineBreaks(buffer);
}

bool StartsWithCompiledTag(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    unsigned char head[2] = {0, 0};
    size_t read = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    constexpr unsigned char TagByte = SQ_BYTECODE_STREAM_TAG & 0xFF;
    return read == sizeof head && head[0] == TagByte && head[1] == TagByte;
}
}

struct SquirrelVM::KeptStrings
{
    // Texts by the address they were pushed from; a text pushed from the same
    // address with other bytes in it misses and takes the place.
    struct Text
    {
        const char* address = nullptr;
        HSQOBJECT object = {};
    };
    struct Name
    {
        std::string text;
        HSQOBJECT object = {};
    };
    // One place for each value of the top three bits of a mixed address.
    std::array<Text, 8> texts;
    std::array<Name, 4> names;
    size_t nextName = 0;
};

SquirrelVM::SquirrelVM(ScriptOwner* owner)
    : CoroutineScriptVM(owner, SquirrelTexts), keptStrings(std::make_unique<KeptStrings>())
{
    state = sq_open(InitialStackSize);
    sqstd_seterrorhandlers(state);
    // The runtime errors' report is the server's own; compile errors keep the
    // library's.
    sq_newclosure(state, PrintRuntimeError, 0);
    sq_seterrorhandler(state);
    sq_setprintfunc(state, Print, PrintError);
    OpenLibraries();
    releaseQueue = std::make_shared<ReleaseQueue<HSQOBJECT>>();
    // The trampoline finds its engine here, for the natives it calls.
    sq_setforeignptr(state, static_cast<ScriptVM*>(this));
}

SquirrelVM::SquirrelVM(SquirrelVM& main)
    : CoroutineScriptVM(main), releaseQueue(main.releaseQueue), mainEngine(&main)
{
}

SquirrelVM::~SquirrelVM()
{
    if (state)
        CloseMain();
}

// What the machine holds for the server goes back to it before it closes.
void SquirrelVM::CloseState()
{
    DrainReleaseQueue();
    ReleaseKeptStrings();
    sq_close(state);
    state = nullptr;
}

void SquirrelVM::OpenLibraries()
{
    sq_pushroottable(state);
    for (LibraryOpener open : OpenedSquirrelLibraries)
        open(state);
    for (const char* name : RemovedBaseFunctions)
    {
        sq_pushstring(state, name, -1);
        sq_rawdeleteslot(state, -2, SQFalse);
    }
    GuardFileLoaders();
    sq_pop(state, 1);
}

// With the root table on top: each loader is put behind LoadTextFileOnly,
// which keeps the library's own as its free variable.
void SquirrelVM::GuardFileLoaders()
{
    SQInteger top = sq_gettop(state);
    for (const char* name : GuardedFileLoaders)
    {
        sq_pushstring(state, name, -1);
        if (SQ_SUCCEEDED(sq_rawget(state, -2)))
        {
            sq_newclosure(state, LoadTextFileOnly, 1);
            sq_setnativeclosurename(state, -1, name);
            sq_pushstring(state, name, -1);
            sq_push(state, -2);
            sq_rawset(state, -4);
        }
        sq_settop(state, top);
    }
}

SQInteger SquirrelVM::LoadTextFileOnly(HSQUIRRELVM v)
{
    // The stack: this, the file name, the loader's further arguments, and the
    // library's loader as the free variable on top.
    SQInteger top = sq_gettop(v);
    const SQChar* path = nullptr;
    if (top < 3 || SQ_FAILED(sq_getstring(v, 2, &path)))
        return sq_throwerror(v, "wrong argument type");
    if (StartsWithCompiledTag(path))
        return sq_throwerror(v, "cannot load a compiled script");
    if (SQ_FAILED(sq_reservestack(v, top)))
        return SQ_ERROR;
    sq_push(v, top);
    for (SQInteger slot = 1; slot < top; ++slot)
        sq_push(v, slot);
    if (SQ_FAILED(sq_call(v, top - 1, SQTrue, SQFalse)))
        return SQ_ERROR;
    return 1;
}

void SquirrelVM::Print(HSQUIRRELVM, const SQChar* format, ...)
{
    char buffer[PrintBufferSize] = {};
    va_list arguments;
    va_start(arguments, format);
    spdlog::info("[SquirrelVM] Print: {}", FormatPrinted(buffer, format, arguments));
    va_end(arguments);
}

void SquirrelVM::PrintError(HSQUIRRELVM, const SQChar* format, ...)
{
    char buffer[PrintBufferSize] = {};
    va_list arguments;
    va_start(arguments, format);
    std::string_view text = FormatPrinted(buffer, format, arguments);
    va_end(arguments);
    if (!text.empty())
        spdlog::error("[SquirrelVM] Error: {}", text);
}

namespace
{
// The locals of this many levels are reported, counted from the first level
// that the call stack shows.
constexpr SQInteger ReportedLocalLevels = 9;

bool IsPreludeSource(const SQChar* source)
{
    if (!source || source[0] != '@')
        return false;
    for (const PreludeScript& script : GetPreludeScripts())
        if (script.scriptType == ScriptType::Squirrel && std::strcmp(source + 1, script.name) == 0)
            return true;
    return false;
}

// Level 0 is the error handler itself. A prelude's levels on top of the
// resource's own are left out: an error that a prelude raises on the
// script's behalf (a failed export) names the script's call first.
SQInteger FirstReportedLevel(HSQUIRRELVM v)
{
    SQStackInfos info;
    for (SQInteger level = 1; SQ_SUCCEEDED(sq_stackinfos(v, level, &info)); ++level)
        if (!IsPreludeSource(info.source))
            return level;
    return 1;
}

struct ObjectWord
{
    SQObjectType type;
    const char* word;
};

// How the report shows a local that is no plain value.
constexpr ObjectWord ObjectWords[] = {
    {OT_NULL, "NULL"},       {OT_USERPOINTER, "USERPOINTER"},     {OT_TABLE, "TABLE"},
    {OT_ARRAY, "ARRAY"},     {OT_CLOSURE, "CLOSURE"},             {OT_NATIVECLOSURE, "NATIVECLOSURE"},
    {OT_GENERATOR, "GENERATOR"}, {OT_USERDATA, "USERDATA"},       {OT_THREAD, "THREAD"},
    {OT_CLASS, "CLASS"},     {OT_INSTANCE, "INSTANCE"},           {OT_WEAKREF, "WEAKREF"},
};

// The local on top of the stack, under its name.
void PrintLocal(HSQUIRRELVM v, SQPRINTFUNCTION print, const SQChar* name)
{
    SQInteger integer = 0;
    SQFloat number = 0;
    SQBool flag = SQFalse;
    const SQChar* text = nullptr;
    SQObjectType type = sq_gettype(v, -1);
    if (type == OT_INTEGER && SQ_SUCCEEDED(sq_getinteger(v, -1, &integer)))
        print(v, "[%s] %lld\n", name, static_cast<long long>(integer));
    else if (type == OT_FLOAT && SQ_SUCCEEDED(sq_getfloat(v, -1, &number)))
        print(v, "[%s] %.14g\n", name, static_cast<double>(number));
    else if (type == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, -1, &text)))
        print(v, "[%s] \"%s\"\n", name, text);
    else if (type == OT_BOOL && SQ_SUCCEEDED(sq_getbool(v, -1, &flag)))
        print(v, "[%s] %s\n", name, flag ? "true" : "false");
    else
        for (const ObjectWord& word : ObjectWords)
            if (word.type == type)
                print(v, "[%s] %s\n", name, word.word);
}
}

// The report of a runtime error in the standard library's form: the error,
// the call stack, and the locals of the innermost levels.
SQInteger SquirrelVM::PrintRuntimeError(HSQUIRRELVM v)
{
    SQPRINTFUNCTION print = sq_geterrorfunc(v);
    if (!print)
        return 0;
    const SQChar* message = nullptr;
    if (sq_gettop(v) >= 2 && SQ_SUCCEEDED(sq_getstring(v, 2, &message)))
        print(v, "\nAN ERROR HAS OCCURED [%s]\n", message);
    else
        print(v, "\nAN ERROR HAS OCCURED [unknown]\n");
    SQInteger first = FirstReportedLevel(v);
    print(v, "\nCALLSTACK\n");
    SQStackInfos info;
    for (SQInteger level = first; SQ_SUCCEEDED(sq_stackinfos(v, level, &info)); ++level)
        print(v, "*FUNCTION [%s()] %s line [%lld]\n", info.funcname ? info.funcname : "unknown",
              info.source ? info.source : "unknown", static_cast<long long>(info.line));
    print(v, "\nLOCALS\n");
    for (SQInteger level = first; level < first + ReportedLocalLevels; ++level)
        for (SQUnsignedInteger index = 0; const SQChar* name = sq_getlocal(v, static_cast<SQUnsignedInteger>(level), index);
             ++index)
        {
            PrintLocal(v, print, name);
            sq_poptop(v);
        }
    return 0;
}

SQInteger SquirrelVM::NativeTrampoline(HSQUIRRELVM v)
{
    SQUserPointer pointer = nullptr;
    sq_getuserpointer(v, -1, &pointer);
    sq_poptop(v);
    auto* native = static_cast<const NativeFunction*>(pointer);
    if (!native || !native->function)
        return sq_throwerror(v, "Unknown script function.");
    // An error left by an earlier call must never be raised by this native.
    sq_reseterror(v);
    SQInteger arguments = sq_gettop(v);
    NativeError error;
    int32_t result = NativeCall::Run(native->function, static_cast<ScriptVM*>(sq_getforeignptr(v)), error);
    if (result > 0)
        // A native whose push found no room has pushed nothing: null, not
        // one of its own arguments.
        return sq_gettop(v) > arguments ? 1 : 0;
    if (result == 0 || result == SuspendSignal)
        return result;
    sq_settop(v, arguments);
    // What a script called back by the native raised, and nothing recorded
    // since, is raised again as it stands.
    sq_getlasterror(v);
    bool scriptError = sq_gettype(v, -1) != OT_NULL;
    sq_poptop(v);
    if (scriptError && !error.recorded)
        return SQ_ERROR;
    return sq_throwerror(v, error.text.c_str());
}

bool SquirrelVM::EnsureStack(int slots)
{
    // Squirrel's pushes write without a bound, and its reserve grows the stack
    // by just what is asked: values pushed one by one would copy the whole
    // stack on every push. Asking for room up to the next power of two asks
    // for the same height until the stack has doubled.
    SQInteger top = sq_gettop(state);
    SQInteger wanted = top + slots;
    if (slots >= 0 && wanted <= stackRoom)
        return true;
    if (slots >= 0 && wanted <= MaxStackSlots)
    {
        SQInteger ahead = static_cast<SQInteger>(std::bit_ceil(static_cast<uint64_t>(wanted))) - top;
        ahead = std::min(ahead, MaxStackSlots - top);
        // Inside a metamethod the stack cannot move: there only the room it
        // already has counts.
        if (SQ_SUCCEEDED(sq_reservestack(state, ahead)))
        {
            stackRoom = top + ahead;
            return true;
        }
        if (ahead > slots && SQ_SUCCEEDED(sq_reservestack(state, slots)))
        {
            stackRoom = wanted;
            return true;
        }
    }
    spdlog::error("[SquirrelVM] Not enough Squirrel stack space for {} more values in resource {}.", slots,
                  resourceName);
    return false;
}

void SquirrelVM::PushText(const char* text)
{
    // Texts lie a few bytes apart: the address is mixed before it picks a place.
    uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)) * 0x9E3779B97F4A7C15u;
    KeptStrings::Text& kept = mainEngine->keptStrings->texts[mixed >> 61];
    // The same bytes make the same string: Squirrel would find this one.
    if (kept.address == text && std::strcmp(text, sq_objtostring(&kept.object)) == 0)
    {
        sq_pushobject(state, kept.object);
        return;
    }
    sq_pushstring(state, text, -1);
    HSQOBJECT object;
    if (SQ_FAILED(sq_getstackobj(state, -1, &object)))
        return;
    sq_addref(state, &object);
    if (kept.address)
        sq_release(state, &kept.object);
    kept.address = text;
    kept.object = object;
}

void SquirrelVM::PushName(const std::string& name)
{
    KeptStrings& kept = *mainEngine->keptStrings;
    for (const KeptStrings::Name& entry : kept.names)
        if (entry.text.size() == name.size() && sq_type(entry.object) == OT_STRING && entry.text == name)
        {
            sq_pushobject(state, entry.object);
            return;
        }
    sq_pushstring(state, name.data(), static_cast<SQInteger>(name.size()));
    HSQOBJECT object;
    if (SQ_FAILED(sq_getstackobj(state, -1, &object)))
        return;
    sq_addref(state, &object);
    KeptStrings::Name& entry = kept.names[kept.nextName];
    kept.nextName = (kept.nextName + 1) % kept.names.size();
    if (sq_type(entry.object) == OT_STRING)
        sq_release(state, &entry.object);
    entry.text = name;
    entry.object = object;
}

void SquirrelVM::ReleaseKeptStrings()
{
    if (!keptStrings)
        return;
    for (KeptStrings::Text& kept : keptStrings->texts)
        if (kept.address)
            sq_release(state, &kept.object);
    for (KeptStrings::Name& kept : keptStrings->names)
        if (sq_type(kept.object) == OT_STRING)
            sq_release(state, &kept.object);
    keptStrings.reset();
}

void SquirrelVM::SetError(const char* text)
{
    NativeCall::RecordError(text);
}

void SquirrelVM::ThrowError(const std::string& message)
{
    NativeCall::RecordError(message);
}

std::string SquirrelVM::GetLastError()
{
    if (!state || SQ_FAILED(sq_reservestack(state, 2)))
        return {};
    SQInteger top = sq_gettop(state);
    sq_getlasterror(state);
    std::string text;
    const SQChar* converted = nullptr;
    if (sq_gettype(state, -1) != OT_NULL && SQ_SUCCEEDED(sq_tostring(state, -1)) &&
        SQ_SUCCEEDED(sq_getstring(state, -1, &converted)))
        text.assign(converted, static_cast<size_t>(sq_getsize(state, -1)));
    sq_settop(state, top);
    return text;
}

void SquirrelVM::Initialize()
{
    for (const PreludeScript& script : GetPreludeScripts())
        if (script.scriptType == GetType())
            LoadScript(script.name, std::string(script.text));
}

bool SquirrelVM::LoadScript(const std::string& name, const std::string& source)
{
    SQInteger top = sq_gettop(state);
    std::string sourceName = "@" + name;
    bool loaded = false;
    if (!EnsureStack(2))
        spdlog::error("[SquirrelVM] Error parsing script {} in resource {}: {}", name, resourceName, "stack overflow");
    else if (SQ_FAILED(sq_compilebuffer(state, source.data(), static_cast<SQInteger>(source.size()),
                                        sourceName.c_str(), SQTrue)))
        spdlog::error("[SquirrelVM] Error parsing script {} in resource {}: {}", name, resourceName, GetLastError());
    else
    {
        sq_pushroottable(state);
        if (SQ_FAILED(sq_call(state, 1, SQFalse, SQTrue)))
            spdlog::error("[SquirrelVM] Error loading script {} in resource {}: {}", name, resourceName,
                          GetLastError());
        else
            loaded = true;
    }
    sq_settop(state, top);
    return loaded;
}

void SquirrelVM::RegisterNamespace(NativeRegistry::const_iterator first, NativeRegistry::const_iterator last)
{
    if (first == last)
        return;
    const std::string& nameSpace = first->first;
    if (!EnsureStack(6))
        return;
    SQInteger top = sq_gettop(state);
    sq_pushroottable(state);
    sq_pushstring(state, nameSpace.data(), static_cast<SQInteger>(nameSpace.size()));
    sq_newtable(state);
    for (auto entry = first; entry != last; ++entry)
    {
        const std::string& name = entry->second->name;
        sq_pushstring(state, name.data(), static_cast<SQInteger>(name.size()));
        sq_pushuserpointer(state, const_cast<NativeFunction*>(entry->second));
        sq_newclosure(state, NativeTrampoline, 1);
        sq_setnativeclosurename(state, -1, (nameSpace + "." + name).c_str());
        sq_newslot(state, -3, SQFalse);
    }
    sq_newslot(state, -3, SQFalse);
    sq_settop(state, top);
}

bool SquirrelVM::PushFunction(const ScriptFunctionPtr& handle)
{
    const SquirrelFunctionHandle* function = SquirrelFunctionHandle::Of(handle, releaseQueue);
    if (!function || function->GetObject()._type != OT_CLOSURE || !EnsureStack(2))
        return false;
    callBase = sq_gettop(state);
    sq_pushobject(state, function->GetObject());
    sq_pushroottable(state);
    return true;
}

void SquirrelVM::PopValues(int count)
{
    SQInteger top = sq_gettop(state);
    SQInteger target = top - std::clamp<SQInteger>(count, 0, top);
    // The root table pushed as `this` goes with the closure below it.
    if (callBase >= 0 && target == callBase + 1)
        target = callBase;
    sq_settop(state, target);
}

bool SquirrelVM::CallFunction(int nargs, int nresults)
{
    SQInteger top = sq_gettop(state);
    SQInteger base = top - nargs - 2;
    callBase = -1;
    if (nargs < 0 || nresults < 0 || base < 0 || sq_gettype(state, base + 1) != OT_CLOSURE)
    {
        spdlog::error("[SquirrelVM] Failed to call function in resource {}:\n\t{}", resourceName,
                      "no function to call");
        return false;
    }
    bool wantsResult = nresults > 0;
    if (wantsResult && !EnsureStack(1))
    {
        sq_settop(state, base);
        return false;
    }
    bool called = SQ_SUCCEEDED(sq_call(state, nargs + 1, wantsResult ? SQTrue : SQFalse, SQTrue));
    if (!called)
        spdlog::error("[SquirrelVM] Failed to call function in resource {}:\n\t{}", resourceName, GetLastError());
    if (called && wantsResult)
        sq_remove(state, -2);
    else
        sq_settop(state, base);
    return called;
}

bool SquirrelVM::CallFunctionByName(const std::string& name, const ScriptContext::ArgumentList& args,
                                    ScriptContext::ArgumentList* results)
{
    SQInteger top = sq_gettop(state);
    if (!EnsureStack(static_cast<int>(std::min<size_t>(args.size(), MaxStackSlots)) + 3))
        return false;
    // A raw lookup: a missing global must not resolve to one of the table
    // delegate's built-ins, such as clear.
    sq_pushroottable(state);
    PushName(name);
    if (SQ_FAILED(sq_rawget(state, -2)))
    {
        sq_settop(state, top);
        return false;
    }
    sq_pushroottable(state);
    for (const ScriptContext::Argument& argument : args)
        if (!PushArgument(argument))
        {
            spdlog::error("[SquirrelVM] Error in function {} of resource {}:\n\t{}", name, resourceName,
                          "its arguments do not fit on the stack");
            sq_settop(state, top);
            return false;
        }
    if (SQ_FAILED(sq_call(state, static_cast<SQInteger>(args.size()) + 1, SQTrue, SQTrue)))
    {
        spdlog::error("[SquirrelVM] Error in function {} of resource {}:\n\t{}", name, resourceName, GetLastError());
        sq_settop(state, top);
        return false;
    }
    if (results)
    {
        ScriptContext::ReadBudget budget;
        ReadValue(sq_gettop(state), results->emplace_back(), 0, budget);
    }
    sq_settop(state, top);
    return true;
}

int SquirrelVM::CreateThread()
{
    ScriptFunctionPtr function;
    if (!state || !GetFunction(1, function))
        return -1;
    ScriptContext::ArgumentList args;
    for (int index = 2; index <= GetArgCount(); ++index)
        GetArgument(index, args.emplace_back(), 0);
    auto thread = std::make_unique<SquirrelThread>(*mainEngine, std::move(function), std::move(args));
    return AddThread(std::move(thread));
}

void SquirrelVM::DrainReleaseQueue()
{
    if (!releaseQueue || !state)
        return;
    releaseQueue->DrainIfAny(drainedAt, [this](HSQOBJECT& object) { sq_release(state, &object); });
}
