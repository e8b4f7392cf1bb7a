#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/protocol/video_frame.hpp"

// Real HEVC streams for tests and benchmarks: pictures encoded by libx265 through libavcodec as a
// host encodes them (parameter sets in-band before every keyframe, no B-frames, one access unit
// per picture), each access unit split into the video frame the host sends.
namespace corvane::test {

enum class SampleFormat : std::uint8_t { Yuv420, Yuv420Ten, Yuv444 };

// A planar picture in the stream's own sample values (8 or 10 bits); for 4:2:0 the chroma planes
// have half the width and half the height.
struct YuvPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> y{};
    std::vector<std::uint16_t> cb{};
    std::vector<std::uint16_t> cr{};

    std::uint32_t chroma_width(SampleFormat format) const { return format == SampleFormat::Yuv444 ? width : width / 2; }
    std::uint32_t chroma_height(SampleFormat format) const {
        return format == SampleFormat::Yuv444 ? height : height / 2;
    }
};

// A picture of one colour.
YuvPicture flat_picture(std::uint32_t width, std::uint32_t height, SampleFormat format, std::uint16_t y,
                        std::uint16_t cb, std::uint16_t cr);

struct X265Stream {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SampleFormat format = SampleFormat::Yuv420;
    bool pq = false;          // BT.2020 colours with the PQ transfer function
    bool full_range = false;  // samples over their whole range
    bool lossless = false;    // decoded pictures equal the sources exactly
    // Pictures forced to keyframes besides the first.
    std::vector<std::size_t> keyframes{};
    std::uint32_t first_frame_number = 0;
};

inline constexpr std::uint64_t kFirstCaptureTime = 1'700'000'000'000'000;
inline constexpr std::uint64_t kCaptureInterval = 16'667;

// Frame i carries frame number first_frame_number + i and capture time
// kFirstCaptureTime + i × kCaptureInterval.
Result<std::vector<protocol::VideoFrame>> encode_frames(const X265Stream& stream, std::span<const YuvPicture> pictures);

}  // namespace corvane::test
