/*
 * Checks how a video frame travels on its stream: a 17-byte header with seq, previous seq and
 * flags, then the frame's own bytes. The header tests compare encoding and decoding with bytes
 * written by hand. The buffer tests feed pieces to append() and then call finish() on an rvalue,
 * so each buffer gives its result once.
 */
#include <gtest/gtest.h>

#include <vector>

#include "transport/video_stream.hpp"

namespace corvane::link {
namespace {

TEST(VideoStreamHeader, FixedBytes) {
    struct Case {
        const char* what;
        VideoStreamHeader header;
        ByteArray<17> bytes;
    };
    const Case cases[] = {
        {"first frame: no previous, keyframe", {0, kNoPreviousFrame, true},
         {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"big-endian numbers, delta frame", {0x0102030405060708, 0x0102030405060706, false},
         {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 6, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_video_stream_header(c.header), c.bytes) << c.what;
        // An empty optional never equals a header, so a failed decode fails here too.
        EXPECT_EQ(decode_video_stream_header(c.bytes), c.header) << c.what;
    }
}

TEST(VideoStreamHeader, ReadsOnlyBitZeroOfTheFlagsAndNeeds17Bytes) {
    ByteArray<17> bytes{};
    // 0xFE sets every flag bit but bit 0, so testing the byte for non-zero would wrongly give a
    // keyframe.
    bytes[16] = 0xFE;
    EXPECT_FALSE(decode_video_stream_header(bytes)->keyframe);
    bytes[16] = 0x81;
    EXPECT_TRUE(decode_video_stream_header(bytes)->keyframe);
    EXPECT_EQ(decode_video_stream_header(ByteView(bytes).first(16)), std::nullopt);
}

TEST(VideoStreamBuffer, BuildsTheFrameFromPiecesThatCrossTheHeader) {
    const Bytes stream = {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 8, 1, 'a', 'b', 'c'};
    VideoStreamBuffer buffer;
    // The pieces hold 5, 13 and 2 bytes: the second brings the last 12 header bytes and 'a'.
    ASSERT_TRUE(buffer.append(ByteView(stream).first(5)));
    ASSERT_TRUE(buffer.append(ByteView(stream).subspan(5, 13)));
    ASSERT_TRUE(buffer.append(ByteView(stream).subspan(18)));
    const auto frame = std::move(buffer).finish();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (ReceivedFrame{{'a', 'b', 'c'}, 9, 8, true}));
}

TEST(VideoStreamBuffer, AStreamEndingInsideTheHeaderGivesNoFrame) {
    VideoStreamBuffer buffer;
    // A short header is no error while appending; only finish() can tell that the rest never came.
    ASSERT_TRUE(buffer.append(Bytes(10, 7)));
    EXPECT_EQ(std::move(buffer).finish(), std::nullopt);

    VideoStreamBuffer header_only;
    ASSERT_TRUE(header_only.append(Bytes(17, 0)));
    const auto empty = std::move(header_only).finish();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
}

TEST(VideoStreamBuffer, TakesExactly32MiBAndRefusesOneByteMore) {
    const Bytes header(kVideoStreamHeaderSize, 0);
    const Bytes half(16 * 1024 * 1024, 0x5A);

    VideoStreamBuffer full;
    ASSERT_TRUE(full.append(header));
    ASSERT_TRUE(full.append(half));
    ASSERT_TRUE(full.append(half));
    EXPECT_EQ(std::move(full).finish()->data.size(), 33'554'432u);

    VideoStreamBuffer over;
    ASSERT_TRUE(over.append(header));
    ASSERT_TRUE(over.append(half));
    ASSERT_TRUE(over.append(half));
    EXPECT_FALSE(over.append(Bytes{1}));

    // The limit counts frame bytes only, also when the header arrives in the same piece.
    VideoStreamBuffer one_piece;
    Bytes whole(kVideoStreamHeaderSize + 33'554'433, 0);
    EXPECT_FALSE(one_piece.append(whole));
    // Now exactly at the limit. The same buffer takes it only if the refused piece left nothing
    // behind, header included.
    whole.pop_back();
    EXPECT_TRUE(one_piece.append(whole));
}

}  // namespace
}  // namespace corvane::link
