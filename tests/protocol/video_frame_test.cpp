/*
 * Checks the byte form of a video frame in both directions, with fixed byte strings as the
 * reference so that an error shared by encoder and decoder can't hide. A message is an 18-byte
 * head, then, if the flags say so, a count and length-prefixed parameter sets, and then the
 * payload, which takes all remaining bytes. The tests cut these messages at each offset, vary
 * layout and flags, and compare the decoded frame or the error. Because the payload has no length
 * of its own, truncation can be noticed just in the head and the sets.
 */
#include <string>

#include <gtest/gtest.h>

#include "corvane/protocol/video_frame.hpp"
#include "protocol/hex_bytes.hpp"

namespace corvane::protocol {
namespace {

using test::Bytes;
using test::hex;
using Kind = VideoFrameError::Kind;

// Each byte of the multi-byte numbers differs, so a swapped byte order or a misplaced field shows
// in the encoded bytes.
const VideoFrame kKeyframe{
    .frame_number = 0x01020304,
    .capture_time_us = 0x1122334455667788,
    .width = 1920,
    .height = 1080,
    .keyframe = true,
    .parameter_sets = {hex("40 01 0C"), hex("42 01")},
    .payload = hex("00000002 26 01"),
};
// Layout, flags 3, frame number, capture time, 1920, 1080, two sets, the payload.
const Bytes kKeyframeBytes =
    hex("01 03 01020304 1122334455667788 0780 0438"
        "02 0003 40010C 0002 4201"
        "00000002 2601");
// The head takes 1 + 1 + 4 + 8 + 2 + 2 = 18 bytes, the count 1, and the sets 2 + 3 and 2 + 2,
// which makes 28. The payload starts here, and this must follow any change to the sets above.
constexpr std::size_t kKeyframeSetsEnd = 28;

// The numbers sit at the ends of their ranges. With no parameter sets the flags are 0 and no count
// byte is written, so the payload follows the head directly.
const VideoFrame kDelta{
    .frame_number = 0xFFFFFFFF,
    .capture_time_us = 1,
    .width = 65535,
    .height = 0,
    .keyframe = false,
    .parameter_sets = {},
    .payload = hex("00000001 02"),
};
const Bytes kDeltaBytes = hex("01 00 FFFFFFFF 0000000000000001 FFFF 0000 00000001 02");

TEST(VideoFrame, EncodesToItsBytes) {
    EXPECT_EQ(encode_video_frame(kKeyframe), kKeyframeBytes);
    EXPECT_EQ(encode_video_frame(kDelta), kDeltaBytes);
}

TEST(VideoFrame, DecodesItsBytes) {
    EXPECT_EQ(decode_video_frame(kKeyframeBytes), kKeyframe);
    EXPECT_EQ(decode_video_frame(kDeltaBytes), kDelta);
}

TEST(VideoFrame, IsTruncatedAtEveryOffsetBeforeItsLastSet) {
    for (std::size_t length = 0; length < kKeyframeSetsEnd; ++length) {
        const auto decoded = decode_video_frame(std::span(kKeyframeBytes).first(length));
        ASSERT_FALSE(decoded) << length;
        EXPECT_EQ(decoded.error(), VideoFrameError{Kind::Truncated}) << length;
    }
    // Without sets, the 18 bytes of the head are all that must be present.
    for (std::size_t length = 0; length < 18; ++length) {
        const auto decoded = decode_video_frame(std::span(kDeltaBytes).first(length));
        ASSERT_FALSE(decoded) << length;
        EXPECT_EQ(decoded.error(), VideoFrameError{Kind::Truncated}) << length;
    }
}

TEST(VideoFrame, TakesWhateverPayloadFollowsTheHead) {
    // Payload prefixes are not checked here: any tail is the payload.
    for (std::size_t length = kKeyframeSetsEnd; length <= kKeyframeBytes.size(); ++length) {
        const auto decoded = decode_video_frame(std::span(kKeyframeBytes).first(length));
        ASSERT_TRUE(decoded) << length;
        EXPECT_EQ(decoded->parameter_sets, kKeyframe.parameter_sets);
        // At the shortest length, 28, the payload is empty and the frame still decodes.
        EXPECT_EQ(decoded->payload.size(), length - kKeyframeSetsEnd);
    }
}

// The layout byte decides how the rest is read, so it is judged first: even a message of one byte
// is reported as unsupported and not as truncated. The error carries the byte that was found.
TEST(VideoFrame, NamesAnUnsupportedLayoutBeforeCheckingTheLength) {
    for (const int layout : {0, 2, 0x80, 0xFF}) {
        for (const std::size_t length : {1u, 17u, 18u, 40u}) {
            Bytes bytes(length, 0);
            bytes[0] = static_cast<std::uint8_t>(layout);
            const auto decoded = decode_video_frame(bytes);
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), (VideoFrameError{Kind::UnsupportedLayout,
                                                        static_cast<std::uint8_t>(layout)}));
        }
    }
}

TEST(VideoFrame, ShowsItsErrors) {
    EXPECT_EQ(VideoFrameError{Kind::Truncated}.message(), "truncated video frame");
    EXPECT_EQ(fmt::format("{}", VideoFrameError{Kind::Truncated}), "truncated video frame");
    const auto error = decode_video_frame(hex("02 0000000000000000000000000000000000"));
    ASSERT_FALSE(error);
    EXPECT_EQ(fmt::format("{}", error.error()), "unsupported video frame layout 2");
    EXPECT_EQ((VideoFrameError{Kind::UnsupportedLayout, 255}).message(),
              "unsupported video frame layout 255");
}

// Flag bit 0 marks a keyframe and bit 1 says that a count of sets follows; the other bits are
// ignored. FD has bit 1 clear, so the bytes 01 0000 after the head are payload, although they
// would read as one empty set under flags 2.
TEST(VideoFrame, HeadEdgeCases) {
    // Layout 1, the given flags, frame number 1, capture time 2, width 3, height 4, the tail.
    const auto message = [](const char* flags, const char* tail) {
        return hex(std::string("01") + flags + "00000001 0000000000000002 0003 0004" + tail);
    };
    struct Case {
        const char* what;
        Bytes bytes;
        // The fields after this one are compared just for messages that decode.
        bool ok;
        bool keyframe;
        std::vector<Bytes> sets;
        Bytes payload;
    };
    const Case cases[] = {
        {"18 bytes, flags 0: empty", message("00", ""), true, false, {}, {}},
        {"18 bytes, flags 2: no count", message("02", ""), false, false, {}, {}},
        {"flags 2, count 0", message("02", "00 AABB"), true, false, {}, hex("AABB")},
        {"count 3 with two sets", message("03", "03 0001 40 0001 42"), false, false, {}, {}},
        {"count 1, length cut off", message("02", "01 00"), false, false, {}, {}},
        {"set running past the end", message("02", "01 0003 4001"), false, false, {}, {}},
        {"empty set", message("02", "01 0000 CC"), true, false, {Bytes{}}, hex("CC")},
        {"flags FD: keyframe, no sets", message("FD", "01 0000"), true, true, {}, hex("01 0000")},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_video_frame(c.bytes);
        ASSERT_EQ(decoded.has_value(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(decoded.error(), VideoFrameError{Kind::Truncated}) << c.what;
            continue;
        }
        EXPECT_EQ(decoded->frame_number, 1u) << c.what;
        EXPECT_EQ(decoded->capture_time_us, 2u) << c.what;
        EXPECT_EQ(decoded->width, 3) << c.what;
        EXPECT_EQ(decoded->height, 4) << c.what;
        EXPECT_EQ(decoded->keyframe, c.keyframe) << c.what;
        EXPECT_EQ(decoded->parameter_sets, c.sets) << c.what;
        EXPECT_EQ(decoded->payload, c.payload) << c.what;
    }
}

TEST(VideoFrame, CarriesAKeyframeWithThreeSets) {
    const VideoFrame frame{
        .frame_number = 7,
        .capture_time_us = 1'700'000'000'000'000,
        .width = 1280,
        .height = 720,
        .keyframe = true,
        .parameter_sets = {Bytes(24, 0x40), Bytes(42, 0x42), Bytes(7, 0x44)},
        .payload = Bytes(1000, 0x26),
    };
    const auto bytes = encode_video_frame(frame);
    // The head and count take 19 bytes, the sets 2 + 24, 2 + 42 and 2 + 7, and the payload 1000:
    // 19 + 26 + 44 + 9 + 1000 = 1098.
    ASSERT_EQ(bytes.size(), 1098u);
    EXPECT_EQ(bytes[1], 3);
    EXPECT_EQ(bytes[18], 3);
    // Set lengths are two bytes, high byte first. The first stands at 19, the next at 19 + 26 = 45
    // and the last at 45 + 44 = 89.
    EXPECT_EQ(Bytes(bytes.begin() + 19, bytes.begin() + 21), hex("0018"));
    EXPECT_EQ(Bytes(bytes.begin() + 45, bytes.begin() + 47), hex("002A"));
    EXPECT_EQ(Bytes(bytes.begin() + 89, bytes.begin() + 91), hex("0007"));
    EXPECT_EQ(decode_video_frame(bytes), frame);
}

}  // namespace
}  // namespace corvane::protocol
