#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::host {

// A real number as an i32, rounded to nearest first when asked: out-of-range values give the
// nearest end, NaN gives 0.
inline std::int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

inline std::int32_t rounded_i32(double value) { return saturating_i32(std::round(value)); }

}  // namespace corvane::host
