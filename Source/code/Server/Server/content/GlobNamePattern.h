// GlobNamePattern: one component of a file pattern ("*", "?", "[...]" and
// plain characters), compiled once and then tested against entry names in
// time linear in the name, whatever the pattern holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class GlobNamePattern
{
public:
    // Raises std::regex_error for a set that is no valid bracket expression,
    // such as [z-a].
    explicit GlobNamePattern(std::string_view pattern);

    // True when the whole name matches. "*" and "?" never stand for a line
    // feed or a carriage return, and a name that is a single one of those
    // matches every pattern.
    bool Matches(std::string_view name) const;

private:
    using Bits = std::vector<uint64_t>;

    // The pattern as steps, each a set of bytes it may take; a star step
    // takes any number of them, every other step exactly one.
    struct Step
    {
        bool star;
        uint64_t bytes[4];
    };

    static std::vector<Step> Parse(std::string_view pattern);
    void Build(const std::vector<Step>& steps);
    const uint64_t* Row(const Bits& table, unsigned char byte) const { return table.data() + byte * words; }
    void CloseOverStars(Bits& state) const;

    size_t stateCount = 0;  // steps + 1: state j means "the first j steps are done"
    size_t words = 0;       // per state vector
    size_t fixedSteps = 0;  // steps that take exactly one byte
    bool hasStar = false;
    Bits advance;           // per byte: the single steps that may take it
    Bits loop;              // per byte: the star steps that may take it
    Bits stars;
};
