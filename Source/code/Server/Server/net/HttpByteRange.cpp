#include "net/HttpByteRange.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "net/HttpRequestReader.h"

namespace
{
constexpr uint64_t Endless = std::numeric_limits<uint64_t>::max();

// Digits only; a number past any file's size stays past it rather than wrap.
std::optional<uint64_t> Position(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : digits)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        value = value > (Endless - digit) / 10 ? Endless : value * 10 + digit;
    }
    return value;
}

// The one range of the set, or none when the set holds several (empty list
// elements do not count, as the list syntax allows them).
std::optional<std::string_view> OnlyRange(std::string_view set)
{
    std::optional<std::string_view> only;
    while (true)
    {
        size_t comma = set.find(',');
        std::string_view element = HttpTrimBlanks(set.substr(0, comma));
        if (!element.empty())
        {
            if (only)
                return std::nullopt;
            only = element;
        }
        if (comma == std::string_view::npos)
            return only;
        set.remove_prefix(comma + 1);
    }
}
}

HttpByteRange ChooseByteRange(std::string_view header, uint64_t size)
{
    size_t equals = header.find('=');
    if (equals == std::string_view::npos || !HttpSameText(HttpTrimBlanks(header.substr(0, equals)), "bytes"))
        return {};
    std::optional<std::string_view> range = OnlyRange(header.substr(equals + 1));
    size_t dash = range ? range->find('-') : std::string_view::npos;
    if (dash == std::string_view::npos)
        return {};
    std::string_view firstText = range->substr(0, dash);
    std::string_view lastText = range->substr(dash + 1);
    if (firstText.empty())
    {
        // The last so many bytes.
        std::optional<uint64_t> suffix = Position(lastText);
        if (!suffix)
            return {};
        uint64_t length = std::min(*suffix, size);
        if (length == 0)
            return {HttpByteRange::Kind::Unsatisfiable};
        return {HttpByteRange::Kind::Part, size - length, length};
    }
    std::optional<uint64_t> first = Position(firstText);
    std::optional<uint64_t> last = lastText.empty() ? std::optional<uint64_t>(Endless) : Position(lastText);
    // A range that ends before it starts, or is no range, is ignored.
    if (!first || !last || *last < *first)
        return {};
    if (*first >= size)
        return {HttpByteRange::Kind::Unsatisfiable};
    uint64_t end = std::min(*last, size - 1);
    return {HttpByteRange::Kind::Part, *first, end - *first + 1};
}
