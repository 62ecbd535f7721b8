/*
 * Runs ChooseByteRange over a table of Range headers and file sizes. A single range that meets the
 * file gives the part to send, a well-formed one that holds no byte of it is unsatisfiable, and
 * anything else falls back to the whole file.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/HttpByteRange.h"

namespace
{
using Kind = HttpByteRange::Kind;

TEST(HttpByteRangeTest, OneRangeInBytesIsCutToTheFileAndAnyOtherGetsTheWhole)
{
    struct Case
    {
        std::string header;
        uint64_t size;
        Kind kind;
        // Both first and length are 0 unless the kind is Part.
        uint64_t first;
        uint64_t length;
    };
    const std::string manyRanges = [] {
        std::string text = "bytes=";
        for (int i = 0; i < 2000; ++i)
            text += "0-,";
        return text;
    }();
    // Positions count from 0 and include the last one: of 10 bytes, 2-4 gives 3, and 8-100 is cut
    // at byte 9 and gives 2. A leading minus counts from the end, so -3 starts at 7, while -30
    // covers the file and is still a Part.
    const Case cases[] = {
        {"", 10, Kind::Whole, 0, 0},
        {"bytes=2-4", 10, Kind::Part, 2, 3},
        {"Bytes = 2-4", 10, Kind::Part, 2, 3},
        {"bytes=0-0", 10, Kind::Part, 0, 1},
        {"bytes=7-", 10, Kind::Part, 7, 3},
        {"bytes=8-100", 10, Kind::Part, 8, 2},
        // A last position past any number still means "to the end".
        {"bytes=0-99999999999999999999", 10, Kind::Part, 0, 10},
        {"bytes=-3", 10, Kind::Part, 7, 3},
        {"bytes=-30", 10, Kind::Part, 0, 10},
        {"bytes= 2-4 ,", 10, Kind::Part, 2, 3},
        {"bytes=10-", 10, Kind::Unsatisfiable, 0, 0},
        {"bytes=12-20", 10, Kind::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999-", 10, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 10, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, Kind::Unsatisfiable, 0, 0},
        // Units other than bytes, several ranges and texts that are no range
        // are ignored.
        {"items=0-5", 10, Kind::Whole, 0, 0},
        {"bytes=0-0,2-3", 10, Kind::Whole, 0, 0},
        {manyRanges, 10, Kind::Whole, 0, 0},
        {"bytes=-", 10, Kind::Whole, 0, 0},
        {"bytes=5-2", 10, Kind::Whole, 0, 0},
        {"bytes=a-2", 10, Kind::Whole, 0, 0},
        {"bytes=1-2x", 10, Kind::Whole, 0, 0},
        {"bytes=+1-2", 10, Kind::Whole, 0, 0},
        {"bytes 0-1", 10, Kind::Whole, 0, 0},
        {"bytes=", 10, Kind::Whole, 0, 0},
    };
    for (const Case& c : cases)
    {
        HttpByteRange range = ChooseByteRange(c.header, c.size);
        // Cut short because the header of many ranges runs to some 6000 characters.
        std::string label = c.header.substr(0, 40) + " of " + std::to_string(c.size);
        EXPECT_EQ(range.kind, c.kind) << label;
        EXPECT_EQ(range.first, c.first) << label;
        EXPECT_EQ(range.length, c.length) << label;
    }
}
}
