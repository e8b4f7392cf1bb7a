/*
 * Turns a floating-point screen rectangle into four 32-bit integers, rounding each on its own.
 */
#include "corvane/platform/window_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::platform {

namespace {

std::int32_t whole(double value) {
    // std::clamp would let NaN through, and casting NaN to an integer is undefined.
    if (std::isnan(value)) return 0;
    constexpr double kLow = std::numeric_limits<std::int32_t>::min();
    constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
    // Clamping precedes the cast because an out-of-range cast is undefined: 2.5 gives 3, 1e12
    // gives 2147483647.
    return static_cast<std::int32_t>(std::clamp(std::round(value), kLow, kHigh));
}

}  // namespace

std::array<std::int32_t, 4> whole_pixels(const ScreenArea& rect) {
    return {whole(rect.x), whole(rect.y), whole(rect.width), whole(rect.height)};
}

}  // namespace corvane::platform
