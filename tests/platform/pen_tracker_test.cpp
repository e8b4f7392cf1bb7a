// Which pen readings are the host's: strokes decided where they touch down, hovering decided at
// each reading, and the one inactive reading that ends a claimed stroke.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/pen_tracker.hpp"

namespace corvane::platform {
namespace {

// Hover is in range without contact, Touch is both, and Gone is neither.
enum class Pen { Hover, Touch, Gone };

struct Step {
    double x;
    Pen pen;
    // What track returns. It is true for the reading that ends a claim as well, although the input
    // kept for it is inactive.
    bool taken;
    // The input kept, if any: "active" or "inactive".
    std::string kept;
};

struct StrokeCase {
    std::string what;
    std::vector<Step> steps;
};

// The height stays at 50, inside the pictures used here, so a step is inside or outside by its x
// alone.
PenReading reading_at(double x, Pen pen) {
    return PenReading{.x = x, .y = 50, .in_range = pen != Pen::Gone, .contact = pen == Pen::Touch};
}

TEST(PenTracker, DecidesStrokesWhereTheyTouchDown) {
    // The picture spans x 100 to 199.
    const std::vector<StrokeCase> cases = {
        {"touched down inside and dragged out: the host's until lifted",
         {{150, Pen::Hover, true, "active"},
          {150, Pen::Touch, true, "active"},
          {250, Pen::Touch, true, "active"},
          {250, Pen::Hover, true, "inactive"},
          {260, Pen::Hover, false, ""}}},
        {"touched down outside and dragged in: never the host's",
         {{50, Pen::Touch, false, ""}, {150, Pen::Touch, false, ""}, {150, Pen::Hover, true, "active"}}},
        {"hovering decides at each reading",
         {{150, Pen::Hover, true, "active"}, {250, Pen::Hover, true, "inactive"}, {260, Pen::Hover, false, ""},
          {199, Pen::Hover, true, "active"}, {200, Pen::Hover, true, "inactive"}}},
        {"a claimed pen that leaves the range ends once",
         {{150, Pen::Touch, true, "active"}, {150, Pen::Gone, true, "inactive"}, {150, Pen::Gone, false, ""}}},
    };
    for (const auto& c : cases) {
        PenTracker tracker;
        // The right edge is exclusive: hovering at 199 is kept as active, and 200 already ends it.
        // A fresh tracker for each case keeps claims from leaking into the next.
        tracker.set_picture(PixelRect{100, 0, 200, 100});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            EXPECT_EQ(tracker.track(reading_at(step.x, step.pen)), step.taken) << c.what << ", step " << i;
            // Taking after each step empties the tracker, so what is kept can be matched to the
            // one reading that caused it.
            const auto kept = tracker.take();
            if (step.kept.empty()) {
                EXPECT_TRUE(kept.empty()) << c.what << ", step " << i;
                continue;
            }
            ASSERT_EQ(kept.size(), 1u) << c.what << ", step " << i;
            EXPECT_EQ(kept[0].active, step.kept == "active") << c.what << ", step " << i;
            // The inactive end must also report the tip as lifted, or a stroke would appear to go
            // on after its last input.
            if (step.pen != Pen::Touch) {
                EXPECT_FALSE(kept[0].contact) << c.what << ", step " << i;
            }
        }
    }
}

TEST(PenTracker, WithoutAPictureNoNewStrokeButAClaimedOneGoesOn) {
    PenTracker tracker;
    tracker.set_picture(PixelRect{0, 0, 100, 100});
    EXPECT_TRUE(tracker.track(reading_at(50, Pen::Touch)));
    // Removing the picture does not drop the claim: the touch at 60 is still taken, and so is the
    // lift that ends it. Only the next touch-down is refused, having no picture to land on.
    tracker.set_picture(std::nullopt);
    EXPECT_TRUE(tracker.track(reading_at(60, Pen::Touch)));
    EXPECT_TRUE(tracker.track(reading_at(60, Pen::Hover)));  // lifted: the inactive end
    EXPECT_FALSE(tracker.track(reading_at(60, Pen::Touch)));
    // Nothing was taken in between, so the inputs have piled up in the order tracked: touch, drag
    // and the inactive end. The refused touch leaves no entry.
    const auto kept = tracker.take();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(kept[1].active);
    EXPECT_FALSE(kept[2].active);
}

TEST(PenTracker, PressureAndButtonsPassThroughAndAPenWithoutPressureGivesOneOrZero) {
    PenTracker tracker;
    tracker.set_picture(PixelRect{0, 0, 100, 100});
    PenReading pressed{.x = 10, .y = 20, .pressure = 0.25f, .tilt_x = -30, .tilt_y = 45, .rotation = 90,
                       .in_range = true, .contact = true, .eraser = true, .barrel = true};
    tracker.track(pressed);
    // No pressure is set here, so the value is made from contact: 1 while touching and 0 for the
    // hover after it. The reading before it carried 0.25, which must neither be replaced nor
    // carried over.
    PenReading bare = reading_at(10, Pen::Touch);
    tracker.track(bare);
    tracker.track(reading_at(10, Pen::Hover));
    const auto kept = tracker.take();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], (PenInput{.x = 10, .y = 20, .pressure = 0.25f, .tilt_x = -30, .tilt_y = 45, .rotation = 90,
                                 .active = true, .contact = true, .eraser = true, .barrel = true}));
    EXPECT_EQ(kept[1].pressure, 1.0f);
    EXPECT_EQ(kept[2].pressure, 0.0f);
}

}  // namespace
}  // namespace corvane::platform
