#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::host {

using Rgb = std::array<std::uint8_t, 3>;
using Yuv = std::array<std::uint8_t, 3>;
// Light of each channel, 0..1 (1 is the test pattern's bar white).
using RgbLight = std::array<double, 3>;
// 10-bit Y, Cb, Cr codes.
using Yuv10 = std::array<std::uint16_t, 3>;

// The test pattern's eight colour bars, left to right: white, yellow, cyan, green, magenta, red,
// blue, dark grey. SDR in studio-range bytes; HDR as light levels.
inline constexpr std::array<Rgb, 8> kSdrBars = {{
    {235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
    {235, 16, 235}, {235, 16, 16}, {16, 16, 235}, {24, 24, 24},
}};
inline constexpr std::array<RgbLight, 8> kHdrBars = {{
    {1.0, 1.0, 1.0}, {1.0, 1.0, 0.0}, {0.0, 1.0, 1.0}, {0.0, 1.0, 0.0},
    {1.0, 0.0, 1.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.1, 0.1, 0.1},
}};

// Fixed HDR codes (Y, Cb, Cr) of the pattern.
inline constexpr Yuv10 kHdrHighlightWhite = {573, 512, 512};  // the PQ code of about 203 nits
inline constexpr Yuv10 kHdrBright = {703, 512, 512};
inline constexpr Yuv10 kHdrBlack = {64, 512, 512};

// Each colour in BT.601 studio range (Y 16..235, U and V 16..240), in order.
std::vector<Yuv> rgb_table_to_yuv(std::span<const Rgb> colours);

// Each light level (a channel's 1.0 is 152.25 nits) as HDR10 codes: the PQ curve (SMPTE ST 2084),
// BT.2020 non-constant luminance, 10-bit limited range, computed in double precision.
std::vector<Yuv10> hdr_bar_colours(std::span<const RgbLight> colours);

// Packed RGB from pixels of `stride` bytes (at least 3) stored blue, green, red first: bytes 2, 1
// and 0 of each whole pixel; the other bytes of a pixel, and bytes after the last whole pixel,
// are dropped.
std::vector<std::uint8_t> collect_rgb_bytes(std::span<const std::uint8_t> pixels, std::size_t stride);

}  // namespace corvane::host
