#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/media_sample.hpp"

namespace corvane::client {

// Where a decoded picture's samples sit in its buffer: a luma plane of `decoded_height` rows at
// offset 0, then at stride × decoded height a chroma plane of half as many rows of interleaved
// Cb, Cr pairs (one pair for every two columns), every row `stride` bytes. NV12 samples are
// bytes; P010 samples are 16-bit little-endian words with the 10-bit value in their upper bits.
struct PictureLayout {
    // The size the host sent, and the size of the pictures made from this one.
    std::uint32_t visible_width = 0;
    std::uint32_t visible_height = 0;
    // The decoder's own size, which may have extra columns on the right and rows at the bottom.
    std::uint32_t decoded_width = 0;
    std::uint32_t decoded_height = 0;
    std::uint32_t stride = 0;
    bool p010 = false;
    // Luma and chroma use the whole range of their samples instead of the studio range.
    bool full_range = false;

    std::uint32_t bytes_per_sample() const { return p010 ? 2 : 1; }

    // The RGBA picture made from it: 4 bytes for each visible pixel.
    std::size_t rgba_size() const { return std::size_t{visible_width} * visible_height * 4; }

    // Both planes: stride × decoded height × 3 / 2, with the chroma rows of an odd height
    // rounded up (the last luma row has a chroma row too).
    std::size_t buffer_size() const {
        return std::size_t{stride} * decoded_height + std::size_t{stride} * ((std::size_t{decoded_height} + 1) / 2);
    }

    friend bool operator==(const PictureLayout&, const PictureLayout&) = default;
};

// Which operation checks a picture: the conversion to RGBA names the picture by its size alone,
// the two P010 operations add " P010".
enum class PictureUse : std::uint8_t { Rgba, P010 };

// The bytes of the sample's buffer when they hold both planes of the layout.
Result<std::span<const std::uint8_t>> picture_bytes(const PictureLayout& layout, const platform::MediaSample& sample,
                                                    PictureUse use);

// As picture_bytes, for a conversion that reads the visible part: that part must lie inside the
// decoded rows and inside each row, a chroma pair of the last column included.
Result<std::span<const std::uint8_t>> visible_picture_bytes(const PictureLayout& layout,
                                                            const platform::MediaSample& sample, PictureUse use);

// Whether `rgba` is the room of an RGBA picture of the layout's visible size.
Status check_rgba_room(const PictureLayout& layout, std::span<const std::uint8_t> rgba);

}  // namespace corvane::client
