#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::host {

using Rgb = std::array<std::uint8_t, 3>;
using Yuv = std::array<std::uint8_t, 3>;

// Each colour in BT.601 studio range (Y 16..235, U and V 16..240), in order.
std::vector<Yuv> rgb_table_to_yuv(std::span<const Rgb> colours);

// Packed RGB from pixels of `stride` bytes (at least 3) stored blue, green, red first: bytes 2, 1
// and 0 of each whole pixel; the other bytes of a pixel, and bytes after the last whole pixel,
// are dropped.
std::vector<std::uint8_t> collect_rgb_bytes(std::span<const std::uint8_t> pixels, std::size_t stride);

}  // namespace corvane::host
