#pragma once

#include <cstdint>

// Displays as the input injection sees them: rectangles of the desktop, in desktop pixels.
namespace corvane::host {

// Right and bottom exclusive.
struct DisplayRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// One display of the layout the pointer crosses between: its rectangle, the id the `displays`
// and `selectDisplay` messages give it, and its desktop pixels per client point.
struct InputDisplay {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::uint32_t id = 0;
    double scale = 1.0;

    DisplayRect rect() const { return {left, top, right, bottom}; }
    friend bool operator==(const InputDisplay&, const InputDisplay&) = default;
};

// Whether the point lies on the rectangle.
inline bool rect_contains(const DisplayRect& rect, std::int32_t x, std::int32_t y) {
    return rect.left <= x && x < rect.right && rect.top <= y && y < rect.bottom;
}

// The centre, each half of the difference rounded toward zero.
inline std::int32_t centre_x(const DisplayRect& rect) { return rect.left + (rect.right - rect.left) / 2; }
inline std::int32_t centre_y(const DisplayRect& rect) { return rect.top + (rect.bottom - rect.top) / 2; }

}  // namespace corvane::host
