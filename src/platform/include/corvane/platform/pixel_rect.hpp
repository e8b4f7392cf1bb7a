#pragma once

#include <cstdint>

namespace corvane::platform {

// A rectangle of whole pixels: left, top, right, bottom, with right and bottom exclusive. What
// the pixels belong to (a picture, a window's client area) is the user's to say.
struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A rectangle of the desktop, in desktop pixels.
using ScreenRect = PixelRect;

}  // namespace corvane::platform
