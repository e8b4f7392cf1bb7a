#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "corvane/platform/graphics_texture.hpp"

// The pictures that go from a frame source (a display's capture, or the test pattern) to the
// stream's encoder. A frame carries neither its size nor its format: both are the stream's (its
// output width and height, and the format its HDR flag gives), which the encoder knows from its
// own settings.
namespace corvane::host {

// The layout of every converted picture, chosen by the stream's HDR flag alone. Both are 4:2:0 with
// two planes: `height` rows of luma, then `height / 2` rows of interleaved Cb Cr pairs, every row
// `frame_row_bytes` long.
enum class FrameFormat : std::uint8_t {
    Nv12,  // SDR: one byte per sample, BT.709 limited range
    P010,  // HDR: a 16-bit little-endian word per sample, its 10 significant bits high; PQ, BT.2020
};

constexpr FrameFormat frame_format(bool hdr) { return hdr ? FrameFormat::P010 : FrameFormat::Nv12; }

// DXGI's number for the format: 103 plus the HDR flag.
constexpr std::uint32_t dxgi_format(FrameFormat format) { return format == FrameFormat::P010 ? 104 : 103; }

constexpr platform::TextureFormat texture_format(FrameFormat format) {
    return format == FrameFormat::P010 ? platform::TextureFormat::P010 : platform::TextureFormat::Nv12;
}

// Bytes of one row of either plane: the width shifted left by the HDR flag.
constexpr std::size_t frame_row_bytes(std::uint32_t width, FrameFormat format) {
    return std::size_t{width} << (format == FrameFormat::P010 ? 1 : 0);
}

// Bytes of a picture packed without padding: row bytes x height x 3 / 2.
constexpr std::size_t frame_bytes(std::uint32_t width, std::uint32_t height, FrameFormat format) {
    return frame_row_bytes(width, format) * height * 3 / 2;
}

// The picture itself.
struct FramePayload {
    // Packed without padding: `height` rows of luma, then `height / 2` rows of chroma, every row
    // `frame_row_bytes` long; `frame_bytes` in all. Frames go through memory when the stream has
    // no encoder device.
    struct Memory {
        std::vector<std::uint8_t> bytes;
    };
    // A texture of the stream's format and output size on the encoder's graphics device (frames
    // on the graphics card). The capture keeps a reference of its own and writes the texture
    // again only once every other holder has let go of it, so a holder drops it as soon as it is
    // done with the picture.
    struct Texture {
        std::shared_ptr<platform::GraphicsTexture> texture;
    };

    std::variant<Memory, Texture> picture;
};

// One picture from a frame source to the stream's frame sink.
struct CapturedFrame {
    FramePayload payload;
    // When the record was completed, just before it was handed on (the monotonic clock).
    std::chrono::steady_clock::time_point made_at;
    // Unix time in microseconds at which the desktop image was presented: the wall clock minus
    // the image's age (0 for a picture sent again); the drawing time for the test pattern.
    std::uint64_t capture_time_us = 0;
    // From the image's presentation to the start of its conversion (0 for a picture sent again).
    double queued_ms = 0;
    double convert_ms = 0;
    // Processing after the conversion.
    double finish_ms = 0;
    // 0 from the capture and the test pattern; free for other frame sources (tools) to mark their
    // frames with.
    std::array<std::uint64_t, 2> tags{};
};

// Where a frame source hands each frame; it takes ownership of the frame.
using FrameSink = std::move_only_function<void(CapturedFrame)>;

}  // namespace corvane::host
