#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/media_sample.hpp"
#include "media/picture_layout.hpp"

// Decoded pictures made into what the window shows: 8-bit RGBA (rows top to bottom, red, green,
// blue, alpha, alpha always 255) of the visible size, or an HDR picture's P010 planes unchanged.
namespace corvane::client {

// A P010 picture for the HDR view: both planes of the decoded picture as the decoder gave them.
struct P010Picture {
    std::vector<std::uint8_t> data;  // PictureLayout::buffer_size() bytes
    std::uint64_t stride = 0;
    std::uint64_t width = 0;   // the decoded size; the visible size travels beside it
    std::uint64_t height = 0;
    bool full_range = false;

    friend bool operator==(const P010Picture&, const P010Picture&) = default;
};

// How the RGBA conversion runs: all forms give the same bytes. Fastest is the widest vector form
// the processor has; a form it lacks falls back to the next narrower one.
enum class ConversionPath { Fastest, Avx2, Sse2, Scalar };

// The order of a pixel's bytes: red, green, blue and alpha, or the window's screen order (blue,
// green, red and a spare byte, likewise 255).
enum class PixelOrder { Rgba, Bgrx };

// An NV12 picture, or a P010 one that is not PQ (of which the top 8 bits of each sample are
// read), as RGBA through the BT.709 matrix in fixed point (coefficients × 1024, results shifted
// down and clamped): the studio-range matrix, or the full-range one when the layout says so.
// Written into `rgba`, the room of the visible size (PictureLayout::rgba_size), every byte of it,
// in the order given.
Status convert_to_rgba(const PictureLayout& layout, const platform::MediaSample& sample, std::span<std::uint8_t> rgba,
                       ConversionPath path = ConversionPath::Fastest, PixelOrder order = PixelOrder::Rgba);

// The picture's planes copied unchanged.
Result<P010Picture> copy_p010(const PictureLayout& layout, const platform::MediaSample& sample);

}  // namespace corvane::client
