// The decoder with the system's HEVC decoder (libavcodec here) on real libx265 streams: keyframe
// gating, the rebuild at a new size, a stream that turns HDR at the same size, ten bits without
// PQ, full range, and a layout the client does not read.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "support/log_capture.hpp"
#include "media/video_decoder.hpp"

#include "converted_picture.hpp"
#include "large_allocations.hpp"
#include "test_streams.hpp"

namespace corvane::client {
namespace {

using test::SampleFormat;
using test::X265Stream;
using testing::encode;
using testing::expect_quadrants;
using testing::kSomeColours;
using testing::quadrant_pictures;

// Encodes small pictures with libx265, feeds the frames to a VideoDecoder and compares what comes
// back with the pictures that went in. Decoding bundles a decoder with the list its callback
// fills: a result is either a picture or a text saying why there is none, and the tests expect one
// result for each decode call, so an index into results is the number of the call. Lossless
// streams let the colours be checked exactly. Where the decoder's inner state matters, the tests
// read its layout or compare the address of its transform to tell whether it was rebuilt.
struct Decoding {
    VideoDecoder decoder;
    std::vector<DecoderResult> results;
    // The lambda holds this, so a copied or moved Decoding would still push into the old object's
    // results. Keep it where it was made.
    PictureCallback deliver = [this](DecoderResult result) { results.push_back(std::move(result)); };

    void decode(const protocol::VideoFrame& frame, bool hdr_output = false) {
        decoder.decode(frame, hdr_output, deliver);
    }
    // A text where a picture was expected fails the test here and yields an empty picture, so the
    // caller's checks go on without a null pointer. An index past the results throws from at().
    const DecodedPicture& picture(std::size_t i) const {
        static const DecodedPicture none{};
        const auto* picture = std::get_if<DecodedPicture>(&results.at(i));
        EXPECT_NE(picture, nullptr) << "result " << i << " is " << std::get<std::string>(results.at(i));
        return picture ? *picture : none;
    }
    // A picture turns into fixed words, so comparing it with an expected message fails readably
    // instead of throwing.
    std::string text(std::size_t i) const {
        const auto* text = std::get_if<std::string>(&results.at(i));
        return text ? *text : "a picture";
    }
};

class RealDecoder : public ::testing::Test {
protected:
    // The level is global to libavutil, so it is set once before the suite's first test and holds
    // for the rest of the process.
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
};

TEST_F(RealDecoder, StartsAtTheFirstKeyframeAndShowsEachPictureExactly) {
    const auto frames = encode(X265Stream{.width = 160, .height = 96, .lossless = true, .keyframes = {3}},
                               quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 6));
    ASSERT_EQ(frames.size(), 6u);
    ASSERT_TRUE(frames[3].keyframe);
    Decoding run;
    // Frame 0, the stream's opening keyframe, is held back. Frames 1 and 2 therefore have nothing
    // to build on, and decoding can begin at frame 3.
    for (std::size_t i = 1; i < frames.size(); ++i) run.decode(frames[i]);
    ASSERT_EQ(run.results.size(), 5u);
    EXPECT_EQ(run.text(0), "waiting for a keyframe");
    EXPECT_EQ(run.text(1), "waiting for a keyframe");
    for (std::size_t i = 3; i < 6; ++i) {
        // The run began at frame 1, so frame i gave result i - 1: frame 3 is result 2.
        const DecodedPicture& picture = run.picture(i - 1);
        EXPECT_EQ(picture.width, 160u);
        EXPECT_EQ(picture.height, 96u);
        // The time goes by the frame's place in the stream, not by the result's, so the two
        // refused frames must not shift it.
        EXPECT_EQ(picture.capture_time, test::kFirstCaptureTime + i * test::kCaptureInterval);
        EXPECT_FALSE(picture.hdr);
        EXPECT_GT(picture.decode_ms, 0.0);
        expect_quadrants(picture, kSomeColours, i, false);
    }
    const DecoderState* state = run.decoder.state();
    ASSERT_NE(state, nullptr);
    // The stride is wider than the picture: 192 is the next multiple of 64 above 160. Rows have to
    // be stepped by stride, not by width.
    EXPECT_EQ(state->layout, (PictureLayout{.visible_width = 160, .visible_height = 96, .decoded_width = 160,
                                            .decoded_height = 96, .stride = 192}));
}

// The window shows sixty pictures a second: once the stream runs, the decoder's thread takes no
// fresh picture-sized memory (each a page fault every 4 KiB), neither for the system decoder's
// output nor for the window's picture, as long as the window gives its pictures back.
TEST_F(RealDecoder, APictureTakesNoFreshMemoryOnceTheStreamRuns) {
    constexpr std::uint32_t kWidth = 640;
    constexpr std::uint32_t kHeight = 360;
    const auto frames = encode(X265Stream{.width = kWidth, .height = kHeight},
                               quadrant_pictures(kWidth, kHeight, SampleFormat::Yuv420, kSomeColours, 12));
    ASSERT_EQ(frames.size(), 12u);
    VideoDecoder decoder;
    std::size_t pictures = 0;
    PictureCallback shown = [&](DecoderResult result) {
        // The window uploads the picture and lets it go.
        if (std::holds_alternative<DecodedPicture>(result)) ++pictures;
    };
    // The first two frames may allocate, since the decoder and its buffers are set up there.
    // Counting starts after them.
    for (std::size_t i = 0; i < 2; ++i) decoder.decode(frames[i], false, shown);
    // A third of the window's picture, less than the decoder's planes.
    testing::LargeAllocations fresh(std::size_t{kWidth} * kHeight * 4 / 3);
    for (std::size_t i = 2; i < frames.size(); ++i) decoder.decode(frames[i], false, shown);
    EXPECT_EQ(fresh.count(), 0u);
    EXPECT_EQ(pictures, frames.size());
    // Twelve pictures came out of at most two buffers, which shows that a returned buffer is used
    // again.
    EXPECT_LE(decoder.pictures().made(), 2u);
}

// A window's lender with one buffer of one size.
class OneBufferLender final : public platform::SharedPictures {
public:
    // Four bytes a pixel and no padding between rows: 160 x 96 makes 61440 bytes.
    OneBufferLender(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), memory_(std::size_t(width) * height * 4) {}

    // Returning nothing, for a wrong size or while the buffer is out, sends the decoder back to
    // its own memory. The loan carries a shared_ptr to the lender, so the lender itself must be
    // owned by one, as make_shared does below.
    std::optional<platform::SharedPicture> take(std::uint32_t width, std::uint32_t height) override {
        if (width != width_ || height != height_ || lent_) return std::nullopt;
        lent_ = true;
        return platform::SharedPicture(shared_from_this(), 0, memory_, width, height);
    }

    int given_back = 0;

private:
    // Runs when the lent picture is destroyed. The slot number is ignored because take hands out
    // only slot 0.
    void give_back(std::size_t) override {
        lent_ = false;
        ++given_back;
    }

    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint8_t> memory_;
    bool lent_ = false;
};

TEST_F(RealDecoder, PicturesGoIntoMemoryTheWindowLendsInItsOrderWhenItHasSomeFree) {
    const auto frames = encode(X265Stream{.width = 160, .height = 96, .lossless = true},
                               quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 4));
    ASSERT_EQ(frames.size(), 4u);
    // The same frames are first decoded without a lender, to have reference pictures for the
    // comparisons below.
    Decoding plain;
    for (const auto& frame : frames) plain.decode(frame);
    ASSERT_EQ(plain.results.size(), 4u);

    const auto lender = std::make_shared<OneBufferLender>(160, 96);
    std::vector<DecoderResult> results;
    PictureCallback deliver = [&](DecoderResult result) { results.push_back(std::move(result)); };
    VideoDecoder decoder(platform::enumerate_hevc_decoders, lender);
    decoder.decode(frames[0], false, deliver);
    // The first is kept (shown), so the second finds the lender's buffer taken.
    decoder.decode(frames[1], false, deliver);
    ASSERT_EQ(results.size(), 2u);
    // This reference points into results, and the next decode may move the elements when it
    // appends. Finish with it before decoding again; the same holds for second.
    auto& first = std::get<DecodedPicture>(results[0]);
    ASSERT_TRUE(first.shared);
    EXPECT_TRUE(first.rgba.empty());
    EXPECT_EQ(first.width, 160u);
    EXPECT_EQ(first.height, 96u);
    const auto lent_bytes = first.shared->bytes();
    // The lent memory has the window's byte order while rgba keeps its own, so the reference is
    // swapped before the two are compared.
    EXPECT_EQ(std::vector<std::uint8_t>(lent_bytes.begin(), lent_bytes.end()), testing::swapped(plain.picture(0).rgba));
    const auto& second = std::get<DecodedPicture>(results[1]);
    EXPECT_FALSE(second.shared);
    EXPECT_TRUE(second.rgba == plain.picture(1).rgba);

    // Let go unshown, the buffer goes back and takes the next picture.
    results[0] = std::string("let go");
    EXPECT_EQ(lender->given_back, 1);
    decoder.decode(frames[2], false, deliver);
    ASSERT_EQ(results.size(), 3u);
    const auto& third = std::get<DecodedPicture>(results[2]);
    ASSERT_TRUE(third.shared);
    const auto third_bytes = third.shared->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(third_bytes.begin(), third_bytes.end()), testing::swapped(plain.picture(2).rgba));

    // A lender of another size is asked and the picture goes the usual way.
    VideoDecoder elsewhere(platform::enumerate_hevc_decoders, std::make_shared<OneBufferLender>(80, 48));
    std::vector<DecoderResult> others;
    PictureCallback keep = [&](DecoderResult result) { others.push_back(std::move(result)); };
    elsewhere.decode(frames[0], false, keep);
    ASSERT_EQ(others.size(), 1u);
    const auto& other = std::get<DecodedPicture>(others[0]);
    EXPECT_FALSE(other.shared);
    EXPECT_TRUE(other.rgba == plain.picture(0).rgba);
}

TEST_F(RealDecoder, AKeyframeOfANewSizeReplacesTheDecoder) {
    const auto small = encode(X265Stream{.width = 160, .height = 96, .lossless = true},
                              quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 3));
    // 200 × 100 is coded as 208 × 112: the decoder's pictures are larger than the visible ones.
    const auto large = encode(X265Stream{.width = 200, .height = 100, .lossless = true},
                              quadrant_pictures(200, 100, SampleFormat::Yuv420, kSomeColours, 3));
    ASSERT_EQ(small.size(), 3u);
    ASSERT_EQ(large.size(), 3u);
    Decoding run;
    run.decode(small[0]);
    run.decode(small[1]);
    const platform::HevcDecoder* first = run.decoder.state()->transform.get();
    // These two are not keyframes, so they are turned away although their size is new, and the
    // decoder built for the small stream stays as it is.
    run.decode(large[1]);
    run.decode(large[2]);
    EXPECT_EQ(run.decoder.state()->transform.get(), first);
    // The last small frame still finds the pictures it refers to, because the refused frames never
    // reached the decoder.
    run.decode(small[2]);
    run.decode(large[0]);
    run.decode(large[1]);
    run.decode(large[2]);

    ASSERT_EQ(run.results.size(), 8u);
    EXPECT_EQ(run.text(2), "waiting for a keyframe");
    EXPECT_EQ(run.text(3), "waiting for a keyframe");
    expect_quadrants(run.picture(4), kSomeColours, 2, false);  // the old decoder went on
    for (std::size_t i = 0; i < 3; ++i) {
        // Results 0 and 1 are small frames, 2 and 3 the refusals, 4 the last small frame, so the
        // large stream starts at 5.
        const DecodedPicture& picture = run.picture(5 + i);
        EXPECT_EQ(picture.width, 200u);
        EXPECT_EQ(picture.height, 100u);
        expect_quadrants(picture, kSomeColours, i, false);
    }
    const DecoderState* state = run.decoder.state();
    ASSERT_NE(state, nullptr);
    // The old decoder may be gone by now: first is good for comparing addresses, not for
    // following.
    EXPECT_NE(state->transform.get(), first);
    // 208 and 112 are the next multiples of 16 above 200 and 100, and 256 is the next multiple of
    // 64 above 208. The visible size must stay apart from these, or the padding would be shown.
    EXPECT_EQ(state->layout, (PictureLayout{.visible_width = 200, .visible_height = 100, .decoded_width = 208,
                                            .decoded_height = 112, .stride = 256}));
}

TEST_F(RealDecoder, BadNalLengthsDropTheDecoderUntilTheNextKeyframe) {
    auto frames = encode(X265Stream{.width = 160, .height = 96, .lossless = true, .keyframes = {3}},
                         quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 5));
    ASSERT_EQ(frames.size(), 5u);
    // Byte 3 is the low byte of the first NAL's four-byte big-endian length, so adding one makes
    // that length run past the end of the payload.
    frames[1].payload[3] = static_cast<std::uint8_t>(frames[1].payload[3] + 1);  // one byte longer than there is
    Decoding run;
    for (const auto& frame : frames) run.decode(frame);
    ASSERT_EQ(run.results.size(), 5u);
    expect_quadrants(run.picture(0), kSomeColours, 0, false);
    EXPECT_EQ(run.text(1), "a frame with bad NAL lengths");
    // Frame 2 itself is intact, but the decoder went with the bad frame, so it has to wait for the
    // keyframe at 3.
    EXPECT_EQ(run.text(2), "waiting for a keyframe");
    expect_quadrants(run.picture(3), kSomeColours, 3, false);
    expect_quadrants(run.picture(4), kSomeColours, 4, false);
}

// A host announces 65535 x 43690 with a real keyframe inside: that size would have sized the
// first output buffer at 4.3 GB. It is refused with nothing made, and the stream's next keyframe,
// announced as it is, decodes.
TEST_F(RealDecoder, AKeyframeAnnouncingAHugeSizeIsRefusedAndTheNextKeyframeDecodes) {
    auto frames = encode(X265Stream{.width = 160, .height = 96, .lossless = true, .keyframes = {2}},
                         quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 3));
    ASSERT_EQ(frames.size(), 3u);
    // Only the announced size changes; the payload remains a 160 x 96 keyframe. At one and a half
    // bytes a pixel this makes 4294836225 bytes, just under 2^32, so a 32-bit size would not
    // overflow and give it away.
    frames[0].width = 65535;
    frames[0].height = 43690;
    Decoding run;
    for (const auto& frame : frames) run.decode(frame);
    ASSERT_EQ(run.results.size(), 3u);
    EXPECT_EQ(run.text(0),
              "a keyframe of 65535x43690 is outside the sizes of a stream (1 to 4096 pixels a side, 9216000 pixels in all)");
    // Frame 1 refers to the refused keyframe and there is no decoder for it, so it waits too.
    EXPECT_EQ(run.text(1), "waiting for a keyframe");
    expect_quadrants(run.picture(2), kSomeColours, 2, false);
}

TEST_F(RealDecoder, AStreamThatTurnsHdrAtTheSameSizeRenegotiatesItsOutput) {
    const auto sdr = encode(X265Stream{.width = 160, .height = 96, .lossless = true},
                            quadrant_pictures(160, 96, SampleFormat::Yuv420, kSomeColours, 2));
    // The reference white: PQ code 573 in studio range, neutral chroma.
    const std::vector<test::YuvPicture> white(3, test::flat_picture(160, 96, SampleFormat::Yuv420Ten, 573, 512, 512));
    const auto hdr = encode(
        X265Stream{.width = 160, .height = 96, .format = SampleFormat::Yuv420Ten, .pq = true, .lossless = true}, white);
    ASSERT_EQ(sdr.size(), 2u);
    ASSERT_EQ(hdr.size(), 3u);

    test::LogCapture log;
    Decoding run;
    run.decode(sdr[0]);
    run.decode(sdr[1]);
    const platform::HevcDecoder* first = run.decoder.state()->transform.get();
    // The HDR stream opens with a keyframe of the same size, so the output format changes inside
    // the existing decoder. The flag then alternates from frame to frame without another keyframe:
    // off tones the picture down to RGBA, on copies it out as P010.
    run.decode(hdr[0], false);
    run.decode(hdr[1], true);
    run.decode(hdr[2], false);
    EXPECT_EQ(run.decoder.state()->transform.get(), first);

    ASSERT_EQ(run.results.size(), 5u);
    expect_quadrants(run.picture(1), kSomeColours, 1, false);
    for (const std::size_t toned : {2u, 4u}) {
        const DecodedPicture& picture = run.picture(toned);
        EXPECT_TRUE(picture.hdr);
        EXPECT_FALSE(picture.p010);
        ASSERT_EQ(picture.rgba.size(), std::size_t{160} * 96 * 4);
        for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
            // Neutral chroma must leave the three colours equal, and the loop goes through all
            // 15360 pixels. The assertion stops at the first bad one instead of printing
            // thousands.
            ASSERT_EQ((std::vector<std::uint8_t>(picture.rgba.begin() + i, picture.rgba.begin() + i + 4)),
                      (std::vector<std::uint8_t>{247, 247, 247, 255}))
                << "picture " << toned << ", pixel " << i / 4;
        }
    }
    const DecodedPicture& copied = run.picture(3);
    EXPECT_TRUE(copied.hdr);
    EXPECT_TRUE(copied.rgba.empty());
    ASSERT_TRUE(copied.p010);
    // 160 samples of two bytes make 320, so the copy is packed and does not keep the decoder's row
    // padding.
    EXPECT_EQ(copied.p010->stride, 320u);
    EXPECT_EQ(copied.p010->width, 160u);
    EXPECT_EQ(copied.p010->height, 96u);
    EXPECT_FALSE(copied.p010->full_range);
    // 96 rows of luma are followed by 48 rows of interleaved chroma, 144 rows in all.
    ASSERT_EQ(copied.p010->data.size(), std::size_t{320} * 144);
    // Puts a 16-bit sample together from its little-endian bytes.
    const auto word = [&](std::size_t offset) {
        return static_cast<std::uint16_t>(copied.p010->data[offset] | copied.p010->data[offset + 1] << 8);
    };
    for (std::size_t row = 0; row < 96; ++row) {
        // P010 keeps its ten bits at the top of each word, so code 573 is stored as 36672.
        for (std::size_t x = 0; x < 160; ++x) ASSERT_EQ(word(row * 320 + 2 * x), 573 << 6) << x << "," << row;
    }
    for (std::size_t row = 0; row < 48; ++row) {
        // The chroma plane starts after the luma, at byte 30720. Each row holds 80 pairs of U and
        // V, hence 160 words again, and both are the neutral 512.
        for (std::size_t x = 0; x < 160; ++x) ASSERT_EQ(word(320 * 96 + row * 320 + 2 * x), 512 << 6) << x << "," << row;
    }

    const auto lines = log.targeted_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO corvane_client::platform::linux::decoder: decoder: P010 (HDR, PQ) output, 160x96");
}

TEST_F(RealDecoder, TenBitsWithoutPqAreShownAsRgbaAndAreNotHdr) {
    const auto frames = encode(X265Stream{.width = 160, .height = 96, .format = SampleFormat::Yuv420Ten, .lossless = true},
                               quadrant_pictures(160, 96, SampleFormat::Yuv420Ten, kSomeColours, 2));
    ASSERT_EQ(frames.size(), 2u);
    Decoding run;
    // HDR output is allowed here, yet the stream carries no PQ, so the flag alone must not turn
    // the picture into HDR.
    run.decode(frames[0], true);
    run.decode(frames[1], true);
    ASSERT_EQ(run.results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(run.picture(i).hdr);
        EXPECT_FALSE(run.picture(i).p010);
        expect_quadrants(run.picture(i), kSomeColours, i, false);
    }
    ASSERT_NE(run.decoder.state(), nullptr);
    // The decoder's own output is P010 because of the ten bits, while the picture handed out is
    // RGBA: the bit depth decides the layout, PQ decides hdr.
    EXPECT_TRUE(run.decoder.state()->layout.p010);
    EXPECT_FALSE(run.decoder.state()->pq);
}

TEST_F(RealDecoder, AFullRangeStreamIsShownThroughTheFullRangeMatrix) {
    // The local name already hides the shared table inside its own initializer, so the testing
    // qualifier is needed here.
    constexpr testing::Quadrants kColours{testing::kColours[0], testing::kColours[4], testing::kColours[8],
                                          testing::kColours[11]};
    const auto frames = encode(X265Stream{.width = 160, .height = 96, .full_range = true, .lossless = true},
                               quadrant_pictures(160, 96, SampleFormat::Yuv420, kColours, 2));
    ASSERT_EQ(frames.size(), 2u);
    test::LogCapture log;
    Decoding run;
    run.decode(frames[0]);
    run.decode(frames[1]);
    ASSERT_EQ(run.results.size(), 2u);
    // The last argument makes the expected colours follow the full-range matrix too; with false
    // they would be worked out for studio range.
    expect_quadrants(run.picture(0), kColours, 0, true);
    expect_quadrants(run.picture(1), kColours, 1, true);
    ASSERT_NE(run.decoder.state(), nullptr);
    EXPECT_TRUE(run.decoder.state()->layout.full_range);
    const auto lines = log.targeted_lines();
    // The line is looked for anywhere in the log, because its place among the other lines is not
    // part of the rule.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO corvane_client::platform::linux::decoder: decoder: the stream is full range"),
              lines.end());
}

TEST_F(RealDecoder, AStreamInALayoutTheClientDoesNotReadIsRefused) {
    const std::vector<test::YuvPicture> pictures(2, test::flat_picture(160, 96, SampleFormat::Yuv444, 128, 128, 128));
    // Lossless coding is not needed, since no pixel of this stream is ever compared.
    const auto frames = encode(X265Stream{.width = 160, .height = 96, .format = SampleFormat::Yuv444}, pictures);
    ASSERT_EQ(frames.size(), 2u);
    Decoding run;
    run.decode(frames[0]);
    run.decode(frames[1]);
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.text(0), "the decoder offers neither NV12 nor P010 output");
    // The refusal leaves no decoder behind, so the second frame, which is not a keyframe, is told
    // to wait rather than refused for its layout again.
    EXPECT_EQ(run.text(1), "waiting for a keyframe");
}

}  // namespace
}  // namespace corvane::client
