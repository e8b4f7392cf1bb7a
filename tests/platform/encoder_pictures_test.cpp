// The host's NV12 and P010 pictures copied into the layouts libavcodec's encoders take.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "linux/encoder_pictures.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace corvane::platform {
namespace {

struct FrameDeleter {
    // av_frame_free wants the address of a pointer and sets that pointer to null; here this is
    // only the parameter's copy.
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Format and size have to be set before av_frame_get_buffer, which works out the planes from them.
// The 0 lets the library choose the alignment, so a row may take more bytes than the width.
Frame frame_of(AVPixelFormat format, int width, int height) {
    Frame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    return frame;
}

// Steps by linesize, never by width, because frames may pad their rows. The count is in values,
// not bytes: with words set, each value is two bytes, low byte first, so FF 03 reads as 1023.
std::vector<int> row(const AVFrame& frame, int plane, int row, int count, bool words) {
    std::vector<int> values;
    const std::uint8_t* line = frame.data[plane] + row * frame.linesize[plane];
    for (int index = 0; index < count; ++index) {
        values.push_back(words ? line[2 * index] | (line[2 * index + 1] << 8) : line[index]);
    }
    return values;
}

// 4x2 NV12 with two bytes of padding after every row.
const std::vector<std::uint8_t> kNv12 = {
    10, 11, 12, 13, 0, 0,  // luma row 0
    20, 21, 22, 23, 0, 0,  // luma row 1
    50, 90, 51, 91, 0, 0,  // Cb Cr Cb Cr
};

TEST(EncoderPictures, Nv12IsSplitIntoThreePlanesOrCopiedAsItIs) {
    // With a pitch of 6, luma row 1 starts at byte 6 and the chroma at byte 12. A copy that went
    // by the width of 4 would carry padding zeros into the picture.
    const PackedPicture picture{.bytes = kNv12, .width = 4, .height = 2, .row_pitch = 6, .ten_bits = false};
    auto planar = frame_of(AV_PIX_FMT_YUV420P, 4, 2);
    copy_picture(picture, *planar);
    EXPECT_EQ(row(*planar, 0, 0, 4, false), (std::vector{10, 11, 12, 13}));
    EXPECT_EQ(row(*planar, 0, 1, 4, false), (std::vector{20, 21, 22, 23}));
    // The chroma row 50 90 51 91 is taken apart: even places go to the Cb plane, odd places to the
    // Cr plane.
    EXPECT_EQ(row(*planar, 1, 0, 2, false), (std::vector{50, 51}));
    EXPECT_EQ(row(*planar, 2, 0, 2, false), (std::vector{90, 91}));

    auto two_planes = frame_of(AV_PIX_FMT_NV12, 4, 2);
    copy_picture(picture, *two_planes);
    EXPECT_EQ(row(*two_planes, 0, 1, 4, false), (std::vector{20, 21, 22, 23}));
    EXPECT_EQ(row(*two_planes, 1, 0, 4, false), (std::vector{50, 90, 51, 91}));
}

TEST(EncoderPictures, P010ValuesMoveToTheLowBitsOfTheThreePlanes) {
    // Values 1023, 64, 512 and 940 in the upper 10 bits of little-endian words.
    const auto word = [](int value) {
        // 1023 becomes 0xFFC0 and is stored as C0 FF.
        const int shifted = value << 6;
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(shifted), static_cast<std::uint8_t>(shifted >> 8)};
    };
    std::vector<std::uint8_t> bytes;
    // The first eight values are two luma rows, the last four are Cb and Cr in turn: 111 and 222
    // are Cb, 999 and 888 are Cr.
    for (const int value : {1023, 64, 512, 940, 100, 200, 300, 400, 111, 999, 222, 888}) {
        const auto pair = word(value);
        bytes.insert(bytes.end(), pair.begin(), pair.end());
    }
    const PackedPicture picture{.bytes = bytes, .width = 4, .height = 2, .row_pitch = 8, .ten_bits = true};
    auto planar = frame_of(AV_PIX_FMT_YUV420P10LE, 4, 2);
    copy_picture(picture, *planar);
    EXPECT_EQ(row(*planar, 0, 0, 4, true), (std::vector{1023, 64, 512, 940}));
    EXPECT_EQ(row(*planar, 0, 1, 4, true), (std::vector{100, 200, 300, 400}));
    EXPECT_EQ(row(*planar, 1, 0, 2, true), (std::vector{111, 222}));
    EXPECT_EQ(row(*planar, 2, 0, 2, true), (std::vector{999, 888}));

    auto two_planes = frame_of(AV_PIX_FMT_P010LE, 4, 2);
    copy_picture(picture, *two_planes);
    // P010 keeps values in the upper bits, so 111 stays 111 << 6 = 7104 and nothing is shifted
    // back.
    EXPECT_EQ(row(*two_planes, 1, 0, 4, true), (std::vector{111 << 6, 999 << 6, 222 << 6, 888 << 6}));
}

TEST(EncoderPictures, FramesAreMadeAroundThePicturesOwnBytesWhereTheLayoutsAgree) {
    // The same picture without padding.
    const std::vector<std::uint8_t> packed = {10, 11, 12, 13, 20, 21, 22, 23, 50, 90, 51, 91};
    // Declared before the frames, so it is released after them. Four bytes is what this picture's
    // chroma takes, two Cb and two Cr.
    std::unique_ptr<AVBufferPool, void (*)(AVBufferPool*)> pool(av_buffer_pool_init(4, av_buffer_alloc),
                                                               [](AVBufferPool* p) { av_buffer_pool_uninit(&p); });
    ASSERT_TRUE(picture_lendable(AV_PIX_FMT_YUV420P, false));
    auto planar = lend_picture(packed, 4, 2, false, AV_PIX_FMT_YUV420P, pool.get());
    ASSERT_TRUE(planar);
    EXPECT_EQ(row(*planar, 0, 1, 4, false), (std::vector{20, 21, 22, 23}));
    // 50 and 51 are not neighbours in the packed bytes, so the split chroma planes need memory of
    // their own.
    EXPECT_EQ(row(*planar, 1, 0, 2, false), (std::vector{50, 51}));
    EXPECT_EQ(row(*planar, 2, 0, 2, false), (std::vector{90, 91}));

    ASSERT_TRUE(picture_lendable(AV_PIX_FMT_NV12, false));
    auto two_planes = lend_picture(packed, 4, 2, false, AV_PIX_FMT_NV12, pool.get());
    ASSERT_TRUE(two_planes);
    EXPECT_EQ(row(*two_planes, 1, 0, 4, false), (std::vector{50, 90, 51, 91}));
    // A reference of the frame keeps the bytes after the frame is gone.
    Frame kept(av_frame_alloc());
    ASSERT_EQ(av_frame_ref(kept.get(), two_planes.get()), 0);
    // The same address shows that the reference shares the bytes and did not copy them.
    EXPECT_EQ(kept->data[0], two_planes->data[0]);
    two_planes.reset();
    EXPECT_EQ(row(*kept, 0, 0, 4, false), (std::vector{10, 11, 12, 13}));

    // The planar ten-bit layout wants values in the low bits while the picture has them in the
    // high bits, so every value would have to be rewritten.
    EXPECT_FALSE(picture_lendable(AV_PIX_FMT_YUV420P10LE, true));
    EXPECT_TRUE(picture_lendable(AV_PIX_FMT_P010LE, true));
    EXPECT_FALSE(picture_lendable(AV_PIX_FMT_YUV420P, true));
}

}  // namespace
}  // namespace corvane::platform
