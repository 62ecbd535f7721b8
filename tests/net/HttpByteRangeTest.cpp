#include <gtest/gtest.h>

#include "net/HttpByteRange.h"

namespace
{
using Kind = HttpByteRange::Kind;

TEST(HttpByteRangeTest, ARangeIsCutToTheFile)
{
    struct Case
    {
        std::vector<std::pair<ssize_t, ssize_t>> ranges;
        uint64_t size;
        Kind kind;
        uint64_t first;
        uint64_t length;
    };
    const Case cases[] = {
        {{}, 10, Kind::Whole, 0, 0},
        {{{2, 4}}, 10, Kind::Part, 2, 3},
        {{{0, 0}}, 10, Kind::Part, 0, 1},
        {{{7, -1}}, 10, Kind::Part, 7, 3},
        {{{8, 100}}, 10, Kind::Part, 8, 2},
        {{{-1, 3}}, 10, Kind::Part, 7, 3},
        {{{-1, 30}}, 10, Kind::Part, 0, 10},
        {{{10, -1}}, 10, Kind::Unsatisfiable, 0, 0},
        {{{12, 20}}, 10, Kind::Unsatisfiable, 0, 0},
        {{{-1, 0}}, 10, Kind::Unsatisfiable, 0, 0},
        {{{0, -1}}, 0, Kind::Unsatisfiable, 0, 0},
        {{{-1, 5}}, 0, Kind::Unsatisfiable, 0, 0},
        {{{-1, -1}}, 10, Kind::Whole, 0, 0},
        {{{5, 2}}, 10, Kind::Whole, 0, 0},
        {{{0, 0}, {2, 3}}, 10, Kind::Whole, 0, 0},
    };
    for (const Case& c : cases)
    {
        HttpByteRange range = ChooseByteRange(c.ranges, c.size);
        std::string label = testing::PrintToString(c.ranges) + " of " + std::to_string(c.size);
        EXPECT_EQ(range.kind, c.kind) << label;
        EXPECT_EQ(range.first, c.first) << label;
        EXPECT_EQ(range.length, c.length) << label;
    }
}
}
