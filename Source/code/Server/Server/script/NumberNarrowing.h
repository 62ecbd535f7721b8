// Number rules that the value code of every engine shares, so that a value
// narrows the same way whichever engine reads it.
#pragma once

#include <cmath>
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
