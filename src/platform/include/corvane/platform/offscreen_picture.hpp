#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"

// A picture to draw into away from the screen: the host's pictures of windows are drawn there
// before they are encoded. Windows: a memory device context with a top-down 32-bit DIB section
// selected into it. Linux: the pixels in this process's memory.
namespace corvane::platform {

class OffscreenPicture {
public:
    OffscreenPicture(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> pixels)
        : width_(width), height_(height), pixels_(std::move(pixels)) {}

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // Blue, green, red and a fourth byte per pixel, rows top-down, each row 4 x width bytes with
    // no gap between rows; all zero when made.
    std::span<std::uint8_t> pixels() { return pixels_; }
    std::span<const std::uint8_t> pixels() const { return pixels_; }

private:
    std::int32_t width_;
    std::int32_t height_;
    std::vector<std::uint8_t> pixels_;
};

// A picture of that size. Fails with "no bitmap of {}x{}: {}" and the system's reason for a
// size the system cannot make (a side of 0 or less, or more memory than it gives).
Result<OffscreenPicture> create_dib_bitmap(std::int32_t width, std::int32_t height);

}  // namespace corvane::platform
