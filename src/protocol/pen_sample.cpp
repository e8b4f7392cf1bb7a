/*
 * Converts pen input from floating point to the integer ranges of the wire, and brings the angles
 * of an existing sample back into those ranges.
 */
#include "corvane/protocol/pen_sample.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::protocol {
namespace {

// Rounds half away from zero within [low, high]; NaN and infinities outside the range clamp,
// NaN gives 0.
double clamp_round(double value, double low, double high) {
    // std::clamp would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(value)) return 0;
    return std::round(std::clamp(value, low, high));
}

std::uint16_t twist_degrees(double angle) {
    if (!std::isfinite(angle)) return 0;
    // std::fmod keeps the sign of the angle: -30 stays -30 and becomes 330 below.
    double rest = std::fmod(angle, 360.0);
    if (rest < 0) rest += 360.0;
    const double rounded = std::round(rest);
    // Rounding can reach a full turn, as 359.6 does, which is the same angle as 0.
    return rounded >= 360.0 ? 0 : static_cast<std::uint16_t>(rounded);
}

}  // namespace

std::uint16_t display_units(double fraction) {
    // Half of the display is 32767.5 and becomes 32768.
    return static_cast<std::uint16_t>(clamp_round(fraction * 65535.0, 0.0, 65535.0));
}

PenSample make_pen_sample(double x, double y, double pressure, double tilt_x, double tilt_y,
                          double twist) {
    return PenSample{
        .x = display_units(x),
        .y = display_units(y),
        .pressure = display_units(pressure),
        .tilt_x = static_cast<std::int8_t>(clamp_round(tilt_x, -90.0, 90.0)),
        .tilt_y = static_cast<std::int8_t>(clamp_round(tilt_y, -90.0, 90.0)),
        .twist = twist_degrees(twist),
    };
}

PenSample clamp_pen_angles(PenSample sample) {
    // An int8 can hold -128 to 127, so values beyond 90 degrees are possible here. A twist of 725
    // becomes 5.
    sample.tilt_x = std::clamp<std::int8_t>(sample.tilt_x, -90, 90);
    sample.tilt_y = std::clamp<std::int8_t>(sample.tilt_y, -90, 90);
    sample.twist = static_cast<std::uint16_t>(sample.twist % 360);
    return sample;
}

}  // namespace corvane::protocol
