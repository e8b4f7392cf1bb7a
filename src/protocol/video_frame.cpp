/*
 * Writes a video frame as one flat byte message and reads it back. Both directions share the flag
 * bits, and the order in which the encoder appends fields must match the fixed offsets the decoder
 * loads from. The payload has no length of its own: it is whatever follows the head and the
 * parameter sets. The decoder copies what it keeps, so the frame does not depend on the input
 * bytes afterwards, and it leaves the limits on picture size to its caller.
 */
#include "corvane/protocol/video_frame.hpp"

#include "corvane/base/big_endian.hpp"

namespace corvane::protocol {
namespace {

using namespace big_endian;

constexpr std::uint8_t kKeyframeFlag = 1;
constexpr std::uint8_t kParameterSetsFlag = 2;

std::unexpected<VideoFrameError> truncated() {
    return std::unexpected(VideoFrameError{VideoFrameError::Kind::Truncated});
}

}  // namespace

std::string VideoFrameError::message() const {
    if (kind == Kind::UnsupportedLayout) {
        return fmt::format("unsupported video frame layout {}", layout);
    }
    return "truncated video frame";
}

std::vector<std::uint8_t> encode_video_frame(const VideoFrame& frame) {
    const bool has_sets = !frame.parameter_sets.empty();
    // The exact message size, so that the appends below do not reallocate. Sets of 24, 40 and 7
    // bytes with a payload of 1000 give 18 + 1 + 77 + 1000 = 1096.
    std::size_t size = kVideoFrameHeadSize + frame.payload.size();
    if (has_sets) {
        size += 1;
        for (const auto& set : frame.parameter_sets) size += 2 + set.size();
    }

    std::vector<std::uint8_t> out;
    out.reserve(size);
    append_u8(out, kVideoFrameLayout);
    // The parameter set flag announces the count byte. The two must be written together, or the
    // decoder would take payload for a count or the reverse.
    append_u8(out, static_cast<std::uint8_t>((frame.keyframe ? kKeyframeFlag : 0) |
                                             (has_sets ? kParameterSetsFlag : 0)));
    append_u32(out, frame.frame_number);
    append_u64(out, frame.capture_time_us);
    append_u16(out, frame.width);
    append_u16(out, frame.height);
    if (has_sets) {
        append_u8(out, static_cast<std::uint8_t>(frame.parameter_sets.size()));
        for (const auto& set : frame.parameter_sets) {
            append_u16(out, static_cast<std::uint16_t>(set.size()));
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

std::expected<VideoFrame, VideoFrameError> decode_video_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return truncated();
    // The layout is checked before the length, so a future layout with a shorter head is named.
    if (bytes[0] != kVideoFrameLayout) {
        return std::unexpected(VideoFrameError{VideoFrameError::Kind::UnsupportedLayout, bytes[0]});
    }
    // Covers every fixed load below, the last of which ends at byte 18. Flag bits other than the
    // two known ones are ignored.
    if (bytes.size() < kVideoFrameHeadSize) return truncated();

    const std::uint8_t* p = bytes.data();
    const std::uint8_t flags = p[1];
    VideoFrame frame{
        .frame_number = load_u32(p + 2),
        .capture_time_us = load_u64(p + 6),
        .width = load_u16(p + 14),
        .height = load_u16(p + 16),
        .keyframe = (flags & kKeyframeFlag) != 0,
    };

    std::size_t offset = kVideoFrameHeadSize;
    if (flags & kParameterSetsFlag) {
        if (bytes.size() == offset) return truncated();
        const std::uint8_t count = p[offset++];
        frame.parameter_sets.reserve(count);
        for (std::uint8_t i = 0; i < count; ++i) {
            // The offset never passes the end, so this subtraction cannot wrap. Each check has to
            // come before the read it guards.
            if (bytes.size() - offset < 2) return truncated();
            const std::size_t length = load_u16(p + offset);
            offset += 2;
            if (bytes.size() - offset < length) return truncated();
            frame.parameter_sets.emplace_back(p + offset, p + offset + length);
            offset += length;
        }
    }
    // Nothing left over is valid and gives an empty payload.
    frame.payload.assign(p + offset, p + bytes.size());
    return frame;
}

}  // namespace corvane::protocol
