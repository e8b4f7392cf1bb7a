#pragma once

#include <cstdint>
#include <span>

#include "corvane/platform/top_level_windows.hpp"

// Pictures made smaller the way a halftone stretching copy makes them: each pixel of the result
// is the average of the source pixels it covers.
namespace corvane::platform {

// A rectangle of a picture, in its pixels.
struct PictureArea {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// `area` of the BGRA picture `pixels` (`source_width` pixels a row, `source_height` rows) at
// `width` x `height`. An area outside the picture, or an empty size, is an error.
Result<BgraPicture> scale_bgra(std::span<const std::uint8_t> pixels, std::uint32_t source_width,
                               std::uint32_t source_height, const PictureArea& area, std::uint32_t width,
                               std::uint32_t height);

}  // namespace corvane::platform
