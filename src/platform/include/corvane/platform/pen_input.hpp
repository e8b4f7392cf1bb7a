#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// A pen on the window: the samples of a pen over the picture, for the host.
//
// Windows: the window's pointer messages of the pen, with the picture's rectangle deciding which
// strokes are the host's. Linux: X11 tablets are not read here, so no pen reaches the window and
// there are never samples.
namespace corvane::platform {

// A rectangle in the window's pixels.
struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct PenSample {
    double x = 0;  // window pixels
    double y = 0;
    float pressure = 0;  // 0 to 1
    float tilt_x = 0;    // degrees
    float tilt_y = 0;
    float twist = 0;
    bool in_range = false;
    bool contact = false;
    bool eraser = false;
    bool barrel = false;
    friend bool operator==(const PenSample&, const PenSample&) = default;
};

// Tells the window's pen input where the picture is (none: no pen input for the host) and gives
// the samples collected since the last call, oldest first.
std::vector<PenSample> attach_pen(std::uintptr_t window, std::optional<PixelRect> picture);

}  // namespace corvane::platform
