/*
 * Covers the two jobs of FrameCheck: judging which frames go on, and spacing out the requests for
 * a keyframe. They share state: an ask makes on_frame hold frames back until a keyframe, and a
 * keyframe cancels a request that was put off. Times are passed in, so the tests step through the
 * intervals without waiting.
 */
#include <gtest/gtest.h>

#include "session/core/frame_check.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

// One call of on_frame, with the answer expected from it in `kept`.
struct Frame {
    std::uint32_t number;
    bool keyframe;
    bool kept;
};

// A run of frames through one FrameCheck; `gaps` is the total expected at the end, and `shows` is
// printed when a check fails.
struct FramesCase {
    const char* shows;
    std::vector<Frame> frames;
    std::uint32_t gaps;
};

// Each frame's verdict after the ones before it, from a new session.
const FramesCase kFramesCases[] = {
    {"nothing before the first keyframe goes on", {{3, false, false}, {4, false, false}, {5, true, true}, {6, false, true}}, 0},
    {"a gap on a non-key frame drops it and the frames after it until a keyframe",
     {{4, true, true}, {5, false, true}, {6, false, true}, {8, false, false}, {9, false, false}, {10, false, false},
      {11, true, true}, {12, false, true}},
     1},
    {"a keyframe after a gap goes on at once; the gap still counts", {{1, true, true}, {2, false, true}, {7, true, true}, {8, false, true}}, 1},
    {"frame 0 follows frame 4294967295", {{4294967294u, true, true}, {4294967295u, false, true}, {0, false, true}}, 0},
    {"a repeated number is a gap", {{10, true, true}, {10, false, false}, {11, false, false}}, 1},
};

TEST(FrameCheck, KeepsFramesThatFollowOnAndWaitsForAKeyframeAfterAGap) {
    for (const FramesCase& c : kFramesCases) {
        FrameCheck check;
        for (const Frame& frame : c.frames) {
            EXPECT_EQ(check.on_frame(frame.number, frame.keyframe, 100), frame.kept) << c.shows << ": frame " << frame.number;
        }
        const ArrivalCounters counters = check.take_counters();
        // Frames held back while waiting add no further gaps: in 4, 5, 6, 8, 9, 10 only the step
        // from 6 to 8 counts.
        EXPECT_EQ(counters.frame_gaps, c.gaps) << c.shows;
        // Frames that were held back count as arrived too: the second case has eight frames, so
        // 800 bytes.
        EXPECT_EQ(counters.arrived_bytes, 100 * c.frames.size()) << c.shows;
        // Taking the counters sets them back to zero.
        EXPECT_EQ(check.take_counters(), ArrivalCounters{}) << c.shows;
    }
}

TEST(FrameCheck, AsksForAKeyframeAtMostOnceEveryIntervalAndDefersTheAsksBetween) {
    using Ask = FrameCheck::Ask;
    FrameCheck check;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_EQ(check.ask_for_keyframe(start, 500ms), Ask::Now);
    EXPECT_FALSE(check.deferred_request_due(500ms));
    EXPECT_EQ(check.ask_for_keyframe(start + 20ms, 500ms), Ask::Deferred);
    // These asks run from 40 ms to 480 ms. The one at 20 ms is already put off, so they add
    // nothing to it.
    for (int i = 2; i < 25; ++i) EXPECT_EQ(check.ask_for_keyframe(start + i * 20ms, 500ms), Ask::Waiting) << i;
    // Counted from the request made at start, not from the ask at 20 ms that was put off.
    EXPECT_EQ(check.deferred_request_due(500ms), start + 500ms);
    EXPECT_FALSE(check.take_deferred_request(start + 499ms, 500ms));
    EXPECT_TRUE(check.take_deferred_request(start + 500ms, 500ms));
    EXPECT_FALSE(check.take_deferred_request(start + 600ms, 500ms)) << "taken once";
    // The deferred request counts as the last one made.
    EXPECT_EQ(check.ask_for_keyframe(start + 999ms, 500ms), Ask::Deferred);
    // 500 + 500: the refused take at 600 ms did not move the due time.
    EXPECT_EQ(check.deferred_request_due(500ms), start + 1000ms);
    // A clock that went back counts as no time passed.
    FrameCheck back;
    EXPECT_EQ(back.ask_for_keyframe(start, 500ms), Ask::Now);
    // Taken as zero time since the last request, which is less than 500 ms, so the ask is put off.
    EXPECT_EQ(back.ask_for_keyframe(start - 1s, 500ms), Ask::Deferred);
}

TEST(FrameCheck, AKeyframeBeforeTheDeferredRequestIsDueAnswersIt) {
    FrameCheck check;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    check.ask_for_keyframe(start, 500ms);
    check.ask_for_keyframe(start + 100ms, 500ms);
    EXPECT_TRUE(check.on_frame(7, true, 10));
    EXPECT_FALSE(check.take_deferred_request(start + 500ms, 500ms));
    EXPECT_FALSE(check.deferred_request_due(500ms)) << "done with";
    // The cancelled request does not count as made. Had it counted at 500 ms, only 100 ms would
    // have passed and the answer would be Deferred; measured from start it is 600 ms.
    EXPECT_EQ(check.ask_for_keyframe(start + 600ms, 500ms), FrameCheck::Ask::Now);
}

TEST(FrameCheck, AnAskHoldsBackFramesUntilTheNextKeyframe) {
    FrameCheck check;
    EXPECT_TRUE(check.on_frame(1, true, 10));
    EXPECT_TRUE(check.on_frame(2, false, 10));
    // No frame is missing here. The ask alone holds back frame 3, though it follows frame 2, and
    // so no gap is counted at the end.
    check.ask_for_keyframe(std::chrono::steady_clock::time_point{}, 500ms);
    EXPECT_FALSE(check.on_frame(3, false, 10));
    EXPECT_TRUE(check.on_frame(4, true, 10));
    EXPECT_EQ(check.take_counters().frame_gaps, 0u);
}

}  // namespace
}  // namespace corvane::client
