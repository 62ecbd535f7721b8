// HttpByteRange: the part of a file that a request's "Range" asks for. The
// mounted files are the only answers that honour a range, and this is the one
// place that reads the header. One range in bytes that meets the file is
// answered with that part (a last position past the end means up to the end);
// one that lies wholly past the end cannot be. No range, a unit other than
// bytes, several ranges, or a text that is no range set get the whole file, as
// a client must accept from any server; no answer is ever built per range.
#pragma once

#include <cstdint>
#include <string_view>

struct HttpByteRange
{
    enum class Kind
    {
        Whole,
        Part,
        Unsatisfiable,
    };

    Kind kind = Kind::Whole;
    uint64_t first = 0;
    uint64_t length = 0;
};

// `header` is the value of "Range" as sent, empty when there was none.
HttpByteRange ChooseByteRange(std::string_view header, uint64_t size);
