/*
 * Moves pictures that hold a luma plane followed by interleaved chroma into the layouts FFmpeg
 * frames use. copy_picture fills planes the frame already has, while lend_picture hands the byte
 * vector itself to a new frame and copies chroma only for planar output. picture_lendable tells
 * which formats the second way can serve, so it has to be asked first.
 */
#include "linux/encoder_pictures.hpp"

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace corvane::platform {

namespace {

// Goes row by row because the two pitches may differ; only row_bytes are written, so padding in
// the target stays as it was.
void copy_rows(const std::uint8_t* from, std::size_t from_pitch, std::uint8_t* to, std::size_t to_pitch,
               std::size_t row_bytes, std::uint32_t rows) {
    for (std::uint32_t row = 0; row < rows; ++row) {
        std::memcpy(to + row * to_pitch, from + row * from_pitch, row_bytes);
    }
}

void split_chroma_8(const std::uint8_t* from, std::size_t from_pitch, AVFrame& frame, std::uint32_t width,
                    std::uint32_t rows) {
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint8_t* pairs = from + row * from_pitch;
        std::uint8_t* cb = frame.data[1] + row * static_cast<std::size_t>(frame.linesize[1]);
        std::uint8_t* cr = frame.data[2] + row * static_cast<std::size_t>(frame.linesize[2]);
        // Each Cb, Cr pair covers two luma columns: a width of 1920 gives 960 pairs, and an odd
        // last column gets none.
        for (std::uint32_t column = 0; column < width / 2; ++column) {
            cb[column] = pairs[2 * column];
            cr[column] = pairs[2 * column + 1];
        }
    }
}

std::uint16_t sample_at(const std::uint8_t* word) {
    return static_cast<std::uint16_t>(word[0] | (word[1] << 8));
}

// 10-bit planar frames hold each value in the low bits of its word.
void copy_luma_10(const std::uint8_t* from, std::size_t from_pitch, AVFrame& frame, std::uint32_t width,
                  std::uint32_t rows) {
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint8_t* words = from + row * from_pitch;
        auto* to = reinterpret_cast<std::uint16_t*>(frame.data[0] + row * static_cast<std::size_t>(frame.linesize[0]));
        for (std::uint32_t column = 0; column < width; ++column) {
            // The source keeps its ten bits at the top of the word, so 0xFFC0 becomes 1023 and
            // 0x8000 becomes 512.
            to[column] = static_cast<std::uint16_t>(sample_at(words + 2 * column) >> 6);
        }
    }
}

void split_chroma_10(const std::uint8_t* from, std::size_t from_pitch, AVFrame& frame, std::uint32_t width,
                     std::uint32_t rows) {
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint8_t* words = from + row * from_pitch;
        auto* cb = reinterpret_cast<std::uint16_t*>(frame.data[1] + row * static_cast<std::size_t>(frame.linesize[1]));
        auto* cr = reinterpret_cast<std::uint16_t*>(frame.data[2] + row * static_cast<std::size_t>(frame.linesize[2]));
        for (std::uint32_t column = 0; column < width / 2; ++column) {
            // A pair takes four bytes here, Cb in the first two and Cr in the next two.
            cb[column] = static_cast<std::uint16_t>(sample_at(words + 4 * column) >> 6);
            cr[column] = static_cast<std::uint16_t>(sample_at(words + 4 * column + 2) >> 6);
        }
    }
}

}  // namespace

// The frame's planes must already be allocated for the picture's size, and its format must agree
// with ten_bits, since row_bytes follows the picture and the branch follows the frame.
void copy_picture(const PackedPicture& picture, AVFrame& frame) {
    const std::size_t row_bytes = std::size_t{picture.width} << (picture.ten_bits ? 1 : 0);
    const std::uint8_t* luma = picture.bytes.data();
    // Chroma starts after the padded luma rows: a pitch of 2048 and 1080 rows put it at byte
    // 2211840.
    const std::uint8_t* chroma = luma + picture.row_pitch * picture.height;
    const std::uint32_t chroma_rows = picture.height / 2;
    switch (frame.format) {
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_P010LE:
        copy_rows(luma, picture.row_pitch, frame.data[0], static_cast<std::size_t>(frame.linesize[0]), row_bytes,
                  picture.height);
        // Half as many pairs of two samples fill the same row_bytes as luma, over half the rows.
        copy_rows(chroma, picture.row_pitch, frame.data[1], static_cast<std::size_t>(frame.linesize[1]), row_bytes,
                  chroma_rows);
        return;
    case AV_PIX_FMT_YUV420P:
        copy_rows(luma, picture.row_pitch, frame.data[0], static_cast<std::size_t>(frame.linesize[0]), row_bytes,
                  picture.height);
        split_chroma_8(chroma, picture.row_pitch, frame, picture.width, chroma_rows);
        return;
    case AV_PIX_FMT_YUV420P10LE:
        copy_luma_10(luma, picture.row_pitch, frame, picture.width, picture.height);
        split_chroma_10(chroma, picture.row_pitch, frame, picture.width, chroma_rows);
        return;
    default:
        // Other formats leave the frame untouched, and the caller is not told.
        return;
    }
}

bool picture_lendable(int format, bool ten_bits) {
    // Planar 10-bit is left out because its luma needs shifting too, so the bytes cannot be used
    // as they lie.
    return format == (ten_bits ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12) || (!ten_bits && format == AV_PIX_FMT_YUV420P);
}

// Expects rows without padding, and bytes long enough for both planes. The pool is used only for
// planar output.
OwnedFrame lend_picture(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, bool ten_bits,
                        int format, AVBufferPool* chroma_pool) {
    const bool whole = format == (ten_bits ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12);
    OwnedFrame frame(av_frame_alloc());
    if (!frame) return nullptr;
    auto owner = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
    std::uint8_t* data = owner->data();
    AVBufferRef* lent = av_buffer_create(
        data, owner->size(), [](void* opaque, std::uint8_t*) { delete static_cast<std::vector<std::uint8_t>*>(opaque); },
        owner.get(), 0);
    if (!lent) return nullptr;
    // From here the buffer's callback deletes the vector, when the last reference goes; until now
    // owner freed it on failure.
    owner.release();
    frame->buf[0] = lent;
    frame->format = format;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    const std::size_t row_bytes = std::size_t{width} << (ten_bits ? 1 : 0);
    frame->data[0] = data;
    frame->linesize[0] = static_cast<int>(row_bytes);
    const std::uint8_t* chroma = data + row_bytes * height;
    if (whole) {
        frame->data[1] = data + row_bytes * height;
        frame->linesize[1] = static_cast<int>(row_bytes);
        return frame;
    }
    frame->buf[1] = av_buffer_pool_get(chroma_pool);
    if (!frame->buf[1]) return nullptr;
    // Both planes share one pool buffer: 1920x1080 gives 518400 bytes each, so it must hold at
    // least 1036800.
    const std::size_t chroma_plane = std::size_t{width / 2} * (height / 2);
    frame->data[1] = frame->buf[1]->data;
    frame->data[2] = frame->buf[1]->data + chroma_plane;
    frame->linesize[1] = static_cast<int>(width / 2);
    frame->linesize[2] = static_cast<int>(width / 2);
    split_chroma_8(chroma, row_bytes, *frame, width, height / 2);
    return frame;
}

}  // namespace corvane::platform
