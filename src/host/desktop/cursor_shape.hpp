#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/platform/cursor.hpp"

// The picture of the pointer's shape for the client, which draws the pointer over the video
// itself: one shape in, a small RGBA PNG with its size and hot spot out. Keeps no state; the
// cursor thread decides when to ask and numbers the shapes.
namespace corvane::host {

struct CursorImage {
    std::vector<std::uint8_t> png;  // a complete PNG file, 8-bit RGBA, width × height pixels
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // From the picture's top-left corner, as the shape's icon information gives it.
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;

    friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

// A bitmap's pixels, top-down, each 0xAARRGGBB.
struct BitmapPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;

    friend bool operator==(const BitmapPixels&, const BitmapPixels&) = default;
};

// Only bitmaps 1 to 512 pixels wide and 1 to 1024 high are read (a monochrome shape's mask is
// twice as high as the shape); negative sizes count as 0. None for anything else and for bits
// that could not be read; rows that could not be read are zero.
std::optional<BitmapPixels> bitmap_pixels(const platform::CursorBitmap& bitmap);

// A shape's picture as RGBA bytes, before it is written as PNG.
struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // top-down rows, R, G, B, A per pixel

    friend bool operator==(const RgbaPicture&, const RgbaPicture&) = default;
};

// The colour bitmap with its own alpha, or with the mask's when it has none; else the
// monochrome AND and XOR masks, screen-inverting pixels drawn white with a dark outline so that
// they show on any background. None when neither bitmap can be read.
std::optional<RgbaPicture> cursor_picture(const platform::CursorIcon& icon);

// The picture as PNG, with the icon's hot spot. None when there is no picture or the PNG writer
// refuses it.
std::optional<CursorImage> cursor_image(const platform::CursorIcon& icon);

// The picture of the shape with that handle, or none (never with a log line: the caller simply
// sends no picture for that shape).
std::optional<CursorImage> cursor_shape(platform::CursorSource& source, platform::CursorHandle handle);

}  // namespace corvane::host
