#include "content/GlobNamePattern.h"

#include <map>
#include <regex>
#include <string>

namespace
{
void AddByte(uint64_t* bytes, unsigned char byte)
{
    bytes[byte / 64] |= uint64_t{1} << (byte % 64);
}

bool HasByte(const uint64_t* bytes, unsigned char byte)
{
    return (bytes[byte / 64] >> (byte % 64)) & 1;
}

// What "*" and "?" stand for: the expression "." of the pattern's
// grammar, which leaves out the two line breaks.
void AddAnyByte(uint64_t* bytes)
{
    for (unsigned value = 0; value < 256; ++value)
        if (value != '\n' && value != '\r')
            AddByte(bytes, static_cast<unsigned char>(value));
}

// Appends the bracket expression for the set text between "[" and "]".
void TranslateSet(std::string_view set, std::string& out)
{
    out += '[';
    size_t i = 0;
    if (!set.empty() && set[0] == '!')
    {
        out += '^';
        i = 1;
    }
    else if (!set.empty() && set[0] == '^')
    {
        out += "\\^";
        i = 1;
    }
    if (i < set.size() && set[i] == ']')
    {
        out += "\\]";
        ++i;
    }
    for (; i < set.size(); ++i)
    {
        // A "[" is always literal in a set; escaping it keeps "[:", "[." and
        // "[=" from opening the library's named classes.
        if (set[i] == '\\' || set[i] == '[')
            out += '\\';
        out += set[i];
    }
    out += ']';
}

// Where the set opened by the "[" at `open` ends, or npos when it does not close.
size_t FindSetEnd(std::string_view pattern, size_t open)
{
    size_t i = open + 1;
    if (i < pattern.size() && pattern[i] == '!')
        ++i;
    if (i < pattern.size() && pattern[i] == ']')
        ++i;
    return pattern.find(']', i);
}

// A set keeps the meaning the library's bracket expressions give it (ranges,
// the treatment of "-"), so the library decides, once per byte; a set always
// stands for exactly one byte, so no backtracking can arise from it.
void AddSetBytes(std::string_view set, uint64_t* bytes)
{
    std::string text;
    TranslateSet(set, text);
    const std::regex expression(text, std::regex::ECMAScript);
    for (unsigned value = 0; value < 256; ++value)
    {
        const char byte = static_cast<char>(value);
        if (std::regex_match(&byte, &byte + 1, expression))
            AddByte(bytes, static_cast<unsigned char>(value));
    }
}

void ShiftUpByOne(std::vector<uint64_t>& bits)
{
    uint64_t carry = 0;
    for (uint64_t& word : bits)
    {
        const uint64_t next = word >> 63;
        word = (word << 1) | carry;
        carry = next;
    }
}
}

std::vector<GlobNamePattern::Step> GlobNamePattern::Parse(std::string_view pattern)
{
    std::vector<Step> steps;
    // A pattern may repeat a set many times; each distinct text is built once.
    std::map<std::string_view, Step> sets;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        const char c = pattern[i];
        const size_t setEnd = c == '[' ? FindSetEnd(pattern, i) : std::string_view::npos;
        Step step{c == '*', {}};
        if (c == '*' || c == '?')
            AddAnyByte(step.bytes);
        else if (setEnd != std::string_view::npos)
        {
            const std::string_view set = pattern.substr(i + 1, setEnd - i - 1);
            auto known = sets.find(set);
            if (known == sets.end())
            {
                Step built{false, {}};
                AddSetBytes(set, built.bytes);
                known = sets.emplace(set, built).first;
            }
            step = known->second;
            i = setEnd;
        }
        else
            // An unclosed "[" lands here too and stands for itself.
            AddByte(step.bytes, static_cast<unsigned char>(c));
        // Stars in a row take the same names as one star.
        if (step.star && !steps.empty() && steps.back().star)
            continue;
        steps.push_back(step);
    }
    return steps;
}

GlobNamePattern::GlobNamePattern(std::string_view pattern)
{
    Build(Parse(pattern));
}

void GlobNamePattern::Build(const std::vector<Step>& steps)
{
    stateCount = steps.size() + 1;
    words = (stateCount + 63) / 64;
    advance.assign(256 * words, 0);
    loop.assign(256 * words, 0);
    stars.assign(words, 0);
    for (size_t j = 0; j < steps.size(); ++j)
    {
        const uint64_t bit = uint64_t{1} << (j % 64);
        Bits& table = steps[j].star ? loop : advance;
        if (steps[j].star)
        {
            stars[j / 64] |= bit;
            hasStar = true;
        }
        else
            ++fixedSteps;
        for (unsigned value = 0; value < 256; ++value)
            if (HasByte(steps[j].bytes, static_cast<unsigned char>(value)))
                table[value * words + j / 64] |= bit;
    }
}

// A star may take no byte at all: whoever stands before one also stands after
// it. Stars never follow each other, so one step forward is enough.
void GlobNamePattern::CloseOverStars(Bits& state) const
{
    Bits skipped(words);
    for (size_t k = 0; k < words; ++k)
        skipped[k] = state[k] & stars[k];
    ShiftUpByOne(skipped);
    for (size_t k = 0; k < words; ++k)
        state[k] |= skipped[k];
}

bool GlobNamePattern::Matches(std::string_view name) const
{
    if (name == "\n" || name == "\r")
        return true;
    if (name.size() < fixedSteps || (!hasStar && name.size() != fixedSteps))
        return false;

    // Every state the pattern can be in after the bytes read so far, all at
    // once: each byte costs the same whatever the pattern, so no name can
    // make the test take longer than its length times the pattern's.
    Bits state(words, 0);
    state[0] = 1;
    CloseOverStars(state);
    Bits moved(words), stayed(words);
    for (char c : name)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        const uint64_t* advancing = Row(advance, byte);
        const uint64_t* looping = Row(loop, byte);
        uint64_t any = 0;
        for (size_t k = 0; k < words; ++k)
        {
            moved[k] = state[k] & advancing[k];
            stayed[k] = state[k] & looping[k];
        }
        ShiftUpByOne(moved);
        for (size_t k = 0; k < words; ++k)
        {
            state[k] = moved[k] | stayed[k];
            any |= state[k];
        }
        if (!any)
            return false;
        CloseOverStars(state);
    }
    const size_t last = stateCount - 1;
    return (state[last / 64] >> (last % 64)) & 1;
}
