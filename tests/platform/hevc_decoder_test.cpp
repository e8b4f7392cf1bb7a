// The system decoder's pictures, sample for sample: lossless streams of noise in 8 and 10 bits,
// of widths whose rows and chroma pairs end both on and off the sizes copied in blocks, must come
// out in NV12 or P010 exactly as they went in.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "corvane/platform/hevc_decoder.hpp"
#include "corvane/protocol/hevc.hpp"
#include "support/x265_stream.hpp"

namespace corvane::platform {
namespace {

using test::SampleFormat;
using test::YuvPicture;

// The same seed gives the same picture. Chroma is halved both ways, so width and height must be
// even: 70 by 34 has 35 by 17 samples in each chroma plane.
YuvPicture noise_picture(std::uint32_t width, std::uint32_t height, bool ten_bits, std::uint32_t seed) {
    const auto next = [&seed, ten_bits] {
        // Unsigned overflow wraps, which makes this a generator modulo 2^32. Its low bits repeat
        // soon, so samples come from the top: a shift by 22 leaves 0 to 1023, one by 24 leaves 0
        // to 255. The seed carries on from plane to plane.
        seed = seed * 1664525 + 1013904223;
        return static_cast<std::uint16_t>(ten_bits ? seed >> 22 : seed >> 24);
    };
    YuvPicture picture{.width = width, .height = height};
    picture.y.resize(std::size_t{width} * height);
    picture.cb.resize(std::size_t{width / 2} * (height / 2));
    picture.cr.resize(picture.cb.size());
    for (auto& sample : picture.y) sample = next();
    for (auto& sample : picture.cb) sample = next();
    for (auto& sample : picture.cr) sample = next();
    return picture;
}

// One decoded picture of `frame` in the layout the decoder offers first for that depth.
std::vector<std::uint8_t> decode_one(const protocol::VideoFrame& frame, std::uint32_t width, std::uint32_t height,
                                     std::int32_t& stride, std::uint32_t& rows) {
    auto kinds = enumerate_hevc_decoders();
    EXPECT_TRUE(kinds && !kinds->empty());
    if (!kinds || kinds->empty()) return {};
    auto decoder = (*kinds)[0]();
    EXPECT_TRUE(decoder);
    if (!decoder) return {};
    EXPECT_TRUE((*decoder)->set_low_latency(true));
    EXPECT_TRUE((*decoder)->set_input_type({.subtype = VideoSubtype::Hevc, .frame_size = FrameSize{width, height}}));
    const auto annexb = protocol::frame_to_annexb(frame.parameter_sets, frame.payload);
    EXPECT_TRUE(annexb);
    MediaSample input{.buffer = MediaBuffer(annexb->size())};
    std::copy(annexb->begin(), annexb->end(), input.buffer->storage().begin());
    (void)input.buffer->set_current_length(annexb->size());
    EXPECT_TRUE((*decoder)->process_input(std::move(input)));
    // The first type offered until the stream says what it is, then the one it offers.
    const auto take_offered = [&] {
        // Stride and rows are overwritten at each negotiation, so the caller ends up with those of
        // the type the picture really came in.
        const auto offered = (*decoder)->output_type(0);
        EXPECT_TRUE(offered);
        if (!offered) return false;
        EXPECT_TRUE((*decoder)->set_output_type(*offered));
        stride = *offered->default_stride;
        rows = offered->frame_size->height;
        return true;
    };
    if (!take_offered()) return {};
    // A stream change uses up a pass without giving a picture, so one pass is not enough; the
    // bound keeps a decoder that never delivers from hanging the test. The buffer size is asked
    // for anew each time because a new output type may need another.
    for (int pass = 0; pass < 4; ++pass) {
        auto got = (*decoder)->process_output(MediaSample{.buffer = MediaBuffer((*decoder)->output_stream_info()->size)});
        EXPECT_TRUE(got) << got.error().chain_text();
        if (!got) return {};
        if (got->status == DecoderOutput::Status::StreamChange) {
            if (!take_offered()) return {};
            continue;
        }
        if (got->status != DecoderOutput::Status::Picture || !got->sample) continue;
        const auto bytes = got->sample->buffer->contents();
        return {bytes.begin(), bytes.end()};
    }
    ADD_FAILURE() << "no picture came out";
    return {};
}

TEST(HevcDecoderPlanes, LosslessNoiseComesOutSampleForSample) {
    av_log_set_level(AV_LOG_QUIET);
    struct Size {
        std::uint32_t width;
        std::uint32_t height;
    };
    // The last size has many rows of blocks, each in libx265's wavefront order.
    for (const bool ten_bits : {false, true}) {
        for (const auto [width, height] : {Size{64, 34}, Size{70, 34}, Size{96, 34}, Size{160, 290}}) {
            // Each size and depth gets its own seed, such as 448 for 64 wide in 8 bits and 449 in
            // 10, so a failing picture can be made again exactly.
            const auto picture = noise_picture(width, height, ten_bits, width * 7 + (ten_bits ? 1 : 0));
            const auto format = ten_bits ? SampleFormat::Yuv420Ten : SampleFormat::Yuv420;
            const auto frames = test::encode_frames(
                {.width = width, .height = height, .format = format, .lossless = true}, std::span(&picture, 1));
            ASSERT_TRUE(frames && frames->size() == 1) << width;
            std::int32_t stride = 0;
            std::uint32_t rows = 0;  // the decoded rows, padding included
            const auto planes = decode_one(frames->front(), width, height, stride, rows);
            ASSERT_FALSE(planes.empty()) << width;
            const std::size_t step = ten_bits ? 2 : 1;
            const auto sample_at = [&](std::size_t offset) -> std::uint16_t {
                if (step == 1) return planes[offset];
                // P010 keeps its ten bits at the top of a little-endian 16-bit word. The sample
                // 1023 is stored as the bytes C0 FF, read as 0xFFC0, and shifted down by 6 to 1023
                // again.
                return static_cast<std::uint16_t>((planes[offset] | planes[offset + 1] << 8) >> 6);
            };
            std::size_t wrong = 0;
            for (std::size_t y = 0; y < height; ++y) {
                for (std::size_t x = 0; x < width; ++x) {
                    // Mismatches are counted and checked once per picture, as an expectation for
                    // each sample could print thousands of failures.
                    wrong += sample_at(y * stride + x * step) != picture.y[y * width + x];
                }
            }
            // Chroma starts after the decoded rows, not after the visible height. Were a picture
            // of 34 rows padded to 40 with a stride of 64, it would start at 2560 and not at 2176.
            const std::size_t chroma = std::size_t(stride) * rows;
            for (std::size_t y = 0; y < height / 2; ++y) {
                for (std::size_t x = 0; x < width / 2; ++x) {
                    // Cb and Cr alternate in one plane, Cb first. For x = 3 in ten bits, Cb is at
                    // byte 12 of the row and Cr at byte 14.
                    wrong += sample_at(chroma + y * stride + 2 * x * step) != picture.cb[y * (width / 2) + x];
                    wrong += sample_at(chroma + y * stride + (2 * x + 1) * step) != picture.cr[y * (width / 2) + x];
                }
            }
            EXPECT_EQ(wrong, 0u) << width << (ten_bits ? " P010" : " NV12");
        }
    }
}

}  // namespace
}  // namespace corvane::platform
