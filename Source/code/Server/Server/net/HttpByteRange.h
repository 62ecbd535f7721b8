// HttpByteRange: the part of a file that a request's "Range" asks for. One
// range that meets the file is answered with that part; one that lies past
// its end cannot be; no range, several, or one of no bytes at all get the
// whole file, as a client must accept from any server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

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

// `ranges` as the library reads them: first and last byte, -1 where the
// header left one out ("bytes=5-", "bytes=-5").
HttpByteRange ChooseByteRange(const std::vector<std::pair<ssize_t, ssize_t>>& ranges, uint64_t size);
