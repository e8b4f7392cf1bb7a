#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

// The message that carries one encoded video frame from host to client, one per stream: an
// 18-byte big-endian head (layout 1, flags, frame number, capture time, width, height), the
// parameter sets when there are any, then the length-prefixed NAL units to the end.
namespace corvane::protocol {

struct VideoFrame {
    std::uint32_t frame_number = 0;
    std::uint64_t capture_time_us = 0;  // microseconds since 1970-01-01 00:00 UTC, host clock
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool keyframe = false;
    // VPS, SPS and PPS without start codes; empty for frames that carry none.
    std::vector<std::vector<std::uint8_t>> parameter_sets{};
    // The other NAL units, each behind its length as a big-endian u32.
    std::vector<std::uint8_t> payload{};

    friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

inline constexpr std::uint8_t kVideoFrameLayout = 1;

// The largest picture a stream carries: a host sizes every stream within 4096 pixels a side and
// 9,216,000 pixels (3840 x 2400), its encoder's limits. A frame's 16-bit sides could announce far
// more (65535 x 65535 is 4 billion pixels), so a client holds an announced size to these before
// it reserves anything for it.
inline constexpr std::uint32_t kLargestPictureSide = 4096;
inline constexpr std::uint64_t kLargestPicturePixels = 9'216'000;
inline constexpr std::size_t kVideoFrameHeadSize = 18;

struct VideoFrameError {
    enum class Kind : std::uint8_t { Truncated, UnsupportedLayout };

    Kind kind = Kind::Truncated;
    std::uint8_t layout = 0;  // the first byte, for UnsupportedLayout

    // "truncated video frame" or "unsupported video frame layout {}".
    std::string message() const;

    friend bool operator==(const VideoFrameError&, const VideoFrameError&) = default;
};

// Never fails. More than 255 parameter sets or one longer than 65,535 bytes cannot be written;
// an HEVC frame carries at most a VPS, an SPS and a PPS.
std::vector<std::uint8_t> encode_video_frame(const VideoFrame& frame);

// The payload's inner length prefixes are left to frame_to_annexb.
std::expected<VideoFrame, VideoFrameError> decode_video_frame(std::span<const std::uint8_t> bytes);

}  // namespace corvane::protocol

template <>
struct fmt::formatter<corvane::protocol::VideoFrameError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const corvane::protocol::VideoFrameError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
