/*
 * Pins which picture format the HDR flag selects and how many bytes a packed row and a whole
 * picture take.
 */
#include <gtest/gtest.h>

#include "video/captured_frame.hpp"

namespace corvane::host {
namespace {

TEST(CapturedFrameFormat, FollowsTheHdrFlag) {
    EXPECT_EQ(frame_format(false), FrameFormat::Nv12);
    EXPECT_EQ(frame_format(true), FrameFormat::P010);
    EXPECT_EQ(dxgi_format(FrameFormat::Nv12), 103u);
    EXPECT_EQ(dxgi_format(FrameFormat::P010), 104u);
}

TEST(CapturedFrameFormat, PackedPicturesAreOneAndAHalfRowsOfBytesPerLine) {
    EXPECT_EQ(frame_row_bytes(1920, FrameFormat::Nv12), 1920u);
    EXPECT_EQ(frame_row_bytes(1920, FrameFormat::P010), 3840u);
    // 1920 * 1080 * 3 / 2 is 3,110,400; P010 doubles that with two bytes a sample.
    EXPECT_EQ(frame_bytes(1920, 1080, FrameFormat::Nv12), 3'110'400u);
    EXPECT_EQ(frame_bytes(1920, 1080, FrameFormat::P010), 6'220'800u);
    EXPECT_EQ(frame_bytes(64, 64, FrameFormat::Nv12), 6144u);
}

}  // namespace
}  // namespace corvane::host
