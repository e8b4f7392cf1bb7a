#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
#include <libavutil/frame.h>
}

// Pictures of the host's two layouts (NV12, and P010 with 10-bit values in the upper bits of
// 16-bit words) copied into the frames of libavcodec's encoders, in the layout each encoder takes.
namespace corvane::platform {

// A two-plane picture: `height` luma rows, then `height / 2` rows of interleaved Cb Cr, each row
// `row_pitch` bytes apart (at least width << ten_bits bytes long).
struct PackedPicture {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t row_pitch = 0;
    bool ten_bits = false;
};

// Writes the picture into a writable frame of the same size: NV12 or P010 row by row, or split
// into the planes of YUV 4:2:0 (8-bit, or 10-bit with the values moved to the low bits).
void copy_picture(const PackedPicture& picture, AVFrame& frame);

}  // namespace corvane::platform
