// Bytes written as pairs of hexadecimal digits, blanks between the pairs
// optional, the way the tests write packets and payloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline std::string HexText(std::string_view hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size();)
    {
        if (hex[i] == ' ')
        {
            ++i;
            continue;
        }
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return bytes;
}

inline std::vector<uint8_t> HexBytes(std::string_view hex)
{
    const std::string text = HexText(hex);
    return std::vector<uint8_t>(text.begin(), text.end());
}
