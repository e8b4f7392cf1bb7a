#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::platform {

// A complete PNG file of 8-bit RGBA pixels (`rgba`: top-down rows, four bytes per pixel, exactly
// width × height pixels). None when the writer refuses the header or the pixels (a picture with
// no rows or no columns, say); a failure in the end chunk alone still gives the file.
std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba);

}  // namespace corvane::platform
