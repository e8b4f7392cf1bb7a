#pragma once

#include <cstdint>

namespace corvane::protocol {

// One pen sample as the pen datagram carries it (10 bytes on the wire); the "pen" control body
// carries the same six values.
struct PenSample {
    std::uint16_t x = 0;         // 1/65535 of the display width
    std::uint16_t y = 0;         // 1/65535 of the display height
    std::uint16_t pressure = 0;  // 0 to 65535
    std::int8_t tilt_x = 0;      // degrees, -90 to 90
    std::int8_t tilt_y = 0;      // degrees, -90 to 90
    std::uint16_t twist = 0;     // degrees, 0 to 359

    friend bool operator==(const PenSample&, const PenSample&) = default;
};

// A fraction of the display (0 the left or top edge, 1 the right or bottom edge) in the wire's
// units of 1/65535: rounded half away from zero and clamped; NaN gives 0.
std::uint16_t display_units(double fraction);

// Fills a sample from the pen's input: x, y and pressure as fractions (clamped to 0 to 1), the
// tilts and the twist in degrees. Tilts are clamped to -90 to 90; twist is wrapped into 0 to 359.
// Non-finite angles give 0.
PenSample make_pen_sample(double x, double y, double pressure, double tilt_x, double tilt_y,
                          double twist);

// What a receiver keeps of a sample's angles: tilts held to -90 to 90, twist modulo 360.
PenSample clamp_pen_angles(PenSample sample);

}  // namespace corvane::protocol
