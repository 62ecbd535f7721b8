// ScriptContext: the engine-neutral script value. Natives, events, export calls
// and remote events pass script values only in this form, so it
// holds no reference into any engine and may outlive the engine that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <msgpack.hpp>

class ScriptVM;

namespace ScriptContext
{
enum class ArgumentType : uint8_t
{
    Unsupported = 0,
    Nil = 1,
    Integer = 2,
    Number = 3,
    Boolean = 4,
    Table = 5,
    Array = 6,
    String = 7,
};

// Every reader and writer of script values stops at this nesting depth.
constexpr int MaxArgumentDepth = 32;

// Shared references can make a value of bounded depth expand exponentially
// when read (t.a = t; t.b = t), so one top-level read takes at most this many.
constexpr size_t MaxArgumentValues = size_t{1} << 20;
// The same references make one string many copies, so the text one read
// copies is bounded too, well inside the memory budget of a call.
constexpr size_t MaxArgumentTextBytes = size_t{64} << 20;

using Packer = msgpack::packer<msgpack::sbuffer>;

struct Argument;

struct Table
{
    std::vector<Argument> keys;
    std::vector<Argument> values;

    // Pairs present in both sequences: a table from the network may have more
    // keys than values or the other way round.
    size_t PairCount() const;

    void Push(ScriptVM* engine) const;
};

// 0-based index to value, iterated in ascending order; need not be contiguous.
struct Array : std::map<int64_t, Argument>
{
    void Push(ScriptVM* engine) const;

    void Pack(Packer& out) const;
    static Array Unpack(const msgpack::object& object);
};

struct Argument
{
    ArgumentType type = ArgumentType::Nil;
    std::variant<int64_t, double, std::string, Table, Array> value;

    void Read(ScriptVM* engine, int index, int depth);
    void Push(ScriptVM* engine) const;

    void Pack(Packer& out) const;
    static Argument Unpack(const msgpack::object& object);
};

// Defined here, not in Table: a vector's size needs the complete element type.
inline size_t Table::PairCount() const
{
    return keys.size() < values.size() ? keys.size() : values.size();
}

struct ArgumentList : std::vector<Argument>
{
    using std::vector<Argument>::vector;

    void AddString(const std::string& text);
    void AddInteger(int64_t number);
    void AddBoolean(bool flag);

    bool Read(ScriptVM* engine, int index);
    void Push(ScriptVM* engine) const;

    void Pack(Packer& out) const;
    // Replaces the content with the list of an event payload; on failure the
    // content stays and the reason is logged.
    bool Unpack(const char* data, size_t length);
};

// A value cut for its depth is logged, but shared references can cut very many
// values in one read; past this many the rest are cut without a line each.
constexpr int MaxDepthWarningsPerRead = 16;

// The values and the bytes of text one top-level read may still take. Engine
// readers spend one per value and the length of every string; once either
// runs out the rest reads as nil, with a single warning.
class ReadBudget
{
public:
    // Spends one value; false, warning once, when none is left.
    bool Take();
    // Spends the bytes of one string; false, warning once, when they are more
    // than are left, and then no more values are taken either.
    bool TakeText(size_t bytes);
    bool IsSpent() const { return left == 0; }
    // Asked before each entry of a table or list: false, warning once, when
    // the budget is spent, and the walk stops there instead of reading every
    // entry left as nil.
    bool MayReadMore() { return left > 0 || Take(); }
    // Logs that a value deeper than MaxArgumentDepth reads as nil.
    void CutTooDeep();

private:
    size_t left = MaxArgumentValues;
    size_t textLeft = MaxArgumentTextBytes;
    bool warned = false;
    int depthWarnings = 0;
};
}
