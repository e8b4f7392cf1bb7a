#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "linux/codec_pointers.hpp"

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


// Whether frames of `format` can be made around a packed picture's own bytes: NV12 and P010 whole,
// and the luma plane of 8-bit YUV 4:2:0. Other formats need a copy of every sample.
bool picture_lendable(int format, bool ten_bits);

// A frame of a lendable format made around the packed picture's own bytes, which it takes over;
// the chroma planes of YUV 4:2:0 are split into a buffer of `chroma_pool` (room for both). None
// when memory runs out.
OwnedFrame lend_picture(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, bool ten_bits,
                        int format, AVBufferPool* chroma_pool);

}  // namespace corvane::platform
