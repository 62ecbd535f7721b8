// Number rules that the value code of every engine shares, so that a value
// narrows the same way whichever engine reads it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Narrowing a double outside the float range is undefined; saturate instead.
inline float NarrowToFloat(double value)
{
    constexpr double largest = std::numeric_limits<float>::max();
    if (std::isnan(value))
        return std::numeric_limits<float>::quiet_NaN();
    if (value > largest)
        return std::numeric_limits<float>::infinity();
    if (value < -largest)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Cut toward zero; a value beyond the 64-bit range, where the conversion is
// undefined, saturates, and NaN is 0.
inline int64_t NarrowToInt64(double value)
{
    constexpr double limit = 9223372036854775808.0;
    if (std::isnan(value))
        return 0;
    if (value >= limit)
        return std::numeric_limits<int64_t>::max();
    if (value < -limit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}
