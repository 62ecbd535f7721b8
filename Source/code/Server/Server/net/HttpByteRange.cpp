#include "net/HttpByteRange.h"

#include <algorithm>

HttpByteRange ChooseByteRange(const std::vector<std::pair<ssize_t, ssize_t>>& ranges, uint64_t size)
{
    if (ranges.size() != 1)
        return {};
    auto [first, last] = ranges[0];
    // Neither end, or an end before the start, is no range at all.
    if ((first < 0 && last < 0) || (first >= 0 && last >= 0 && last < first))
        return {};
    if (first < 0)
    {
        // The last `last` bytes.
        uint64_t length = std::min(static_cast<uint64_t>(last), size);
        if (length == 0)
            return {HttpByteRange::Kind::Unsatisfiable};
        return {HttpByteRange::Kind::Part, size - length, length};
    }
    auto start = static_cast<uint64_t>(first);
    if (start >= size)
        return {HttpByteRange::Kind::Unsatisfiable};
    uint64_t end = last < 0 ? size - 1 : std::min(static_cast<uint64_t>(last), size - 1);
    return {HttpByteRange::Kind::Part, start, end - start + 1};
}
