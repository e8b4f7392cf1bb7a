/*
 * Checks how pen samples and the pen's current state become pointer frames. Contact, eraser and
 * barrel come from the state, while position, pressure, tilt and twist come from each sample, and
 * the last sample is written back into the state.
 */
#include <gtest/gtest.h>

#include "desktop/pen_frames.hpp"

namespace corvane::host {
namespace {

using protocol::PenSample;
using protocol::PenState;

TEST(PenFramesPointer, FlagsFollowContactEraserAndBarrel) {
    struct Case {
        const char* what;
        bool contact, eraser, barrel;
        std::uint32_t pointer_flags, pen_flags;
        std::uint16_t pressure;
    };
    // The pen flags add up: barrel 1, inverted 2, eraser 4. A touching eraser is 2 + 4 = 6, and 7
    // with the barrel button. The sample below has pressure 700 in each case, but a hovering pen
    // must report 0.
    const Case cases[] = {
        {"hovering", false, false, false, 0x20002, 0, 0},
        {"hovering with the barrel button", false, false, true, 0x20002, 1, 0},
        {"hovering eraser is inverted only", false, true, false, 0x20002, 2, 0},
        {"touching", true, false, false, 0x20006, 0, 700},
        {"touching eraser", true, true, false, 0x20006, 6, 700},
        {"touching eraser with the barrel button", true, true, true, 0x20006, 7, 700},
    };
    for (const auto& c : cases) {
        PenState state{.in_range = true, .contact = c.contact, .eraser = c.eraser, .barrel = c.barrel};
        const auto frames = pen_pointer_frames({PenSample{10, 20, 700, -5, 6, 359}}, state);
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0], (PenFrame{c.pointer_flags, c.pen_flags, 10, 20, c.pressure, -5, 6, 359}))
            << c.what;
    }
}

TEST(PenFramesPointer, TheStateEndsOnTheLastSampleAndKeepsItsFlags) {
    PenState state{.in_range = true, .contact = true, .eraser = true, .barrel = false, .index = 9};
    const auto frames = pen_pointer_frames(
        {PenSample{1, 2, 3, 4, 5, 6}, PenSample{100, 200, 300, -40, 50, 60}}, state);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].pointer_flags, 0x20006u);
    EXPECT_EQ(frames[1].pen_flags, 6u);
    // Position to twist come from the second sample; the flags and index 9 are not part of a
    // sample and stay.
    EXPECT_EQ(state, (PenState{100, 200, 300, -40, 50, 60, true, true, true, false, 9}));
}

TEST(PenFramesPointer, NoSamplesLeaveTheStateAlone) {
    PenState state{.x = 7, .in_range = true};
    EXPECT_TRUE(pen_pointer_frames({}, state).empty());
    EXPECT_EQ(state.x, 7);
}

}  // namespace
}  // namespace corvane::host
