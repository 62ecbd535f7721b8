/*
 * Hands the reading and pushing of script values to the engine's ScriptVM, so that the values
 * themselves know nothing of an engine's stack. The rest keeps the budget of one top-level read:
 * values and text bytes are counted down separately, but a text that does not fit ends the values
 * too. Both shortages share one flag, so a read warns of them once.
 */
#include "script/ScriptContext.h"

#include <spdlog/spdlog.h>

#include "script/ScriptVM.h"

namespace ScriptContext
{
void ArgumentList::AddString(const std::string& text)
{
    push_back(Argument{ArgumentType::String, text});
}

void ArgumentList::AddInteger(int64_t number)
{
    push_back(Argument{ArgumentType::Integer, number});
}

void ArgumentList::AddBoolean(bool flag)
{
    // Held as the int64_t alternative, 1 or 0, which Argument::Pack and SQLite's binding look for
    // in a Boolean.
    push_back(Argument{ArgumentType::Boolean, int64_t{flag ? 1 : 0}});
}

void Argument::Read(ScriptVM* engine, int index, int depth)
{
    engine->GetArgument(index, *this, depth);
}

void Argument::Push(ScriptVM* engine) const
{
    engine->PushArgument(*this);
}

bool ArgumentList::Read(ScriptVM* engine, int index)
{
    return engine->GetArgumentList(index, *this);
}

void ArgumentList::Push(ScriptVM* engine) const
{
    for (const Argument& argument : *this)
        engine->PushArgument(argument);
}

void Table::Push(ScriptVM* engine) const
{
    engine->PushTable(*this);
}

void Array::Push(ScriptVM* engine) const
{
    engine->PushArray(*this);
}

bool ReadBudget::Take()
{
    if (left > 0)
    {
        --left;
        return true;
    }
    if (!warned)
    {
        warned = true;
        spdlog::warn("[ScriptContext::Argument] Value holds more than {} values, reading the rest as nil.",
                     MaxArgumentValues);
    }
    return false;
}

bool ReadBudget::TakeText(size_t bytes)
{
    if (bytes <= textLeft)
    {
        textLeft -= bytes;
        return true;
    }
    // With 4 bytes left, a string of 10 zeroes the value count, so IsSpent turns true and Take
    // refuses from then on.
    left = 0;
    if (!warned)
    {
        warned = true;
        spdlog::warn("[ScriptContext::Argument] Value holds more than {} bytes of text, reading the rest as nil.",
                     MaxArgumentTextBytes);
    }
    return false;
}

void ReadBudget::CutTooDeep()
{
    if (depthWarnings++ < MaxDepthWarningsPerRead)
        spdlog::warn("[ScriptContext::Argument] Value is nested deeper than {} levels, reading it as nil.",
                 MaxArgumentDepth);
}
}
