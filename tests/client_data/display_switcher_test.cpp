/*
 * Checks how the client steps from one display to the next and which monitor it picks for a point.
 * step_display ranks displays by x, then y, then id and counts steps around that ring, while
 * display_at_point takes the rectangle holding the point or else the nearest one. Both get their
 * whole input as arguments, so the tests share no state.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane/client/display_switcher.hpp"

namespace corvane::client {
namespace {

// Width and height are fixed, so only id and origin can affect the order.
protocol::DisplayInfo display(std::uint32_t id, double x, double y) {
    return protocol::DisplayInfo{.id = id, .x = x, .y = y, .width = 100, .height = 100};
}

TEST(DisplaySwitcherStepDisplay, StepsLeftToRightAndWrapsAtBothEnds) {
    // Listed out of order: ids 1 at 1920, 2 at 0, 3 at -1280.
    const std::vector displays{display(1, 1920, 0), display(2, 0, 0), display(3, -1280, 0)};
    EXPECT_EQ(step_display(displays, 3, 1), 2u);
    EXPECT_EQ(step_display(displays, 2, 1), 1u);
    EXPECT_EQ(step_display(displays, 1, 1), 3u);
    EXPECT_EQ(step_display(displays, 3, -1), 1u);
    EXPECT_EQ(step_display(displays, 2, -1), 3u);
    EXPECT_EQ(step_display(displays, 2, 4), 1u);
    EXPECT_EQ(step_display(displays, 2, -5), 1u);
    // The lowest 64-bit value cannot be negated without overflow. Here -2^63 steps around three
    // displays come to +1, from id 2 to id 1.
    EXPECT_EQ(step_display(displays, 2, std::numeric_limits<std::int64_t>::min()), 1u);
}

TEST(DisplaySwitcherStepDisplay, TiesGoByYThenById) {
    const std::vector displays{display(9, 0, 500), display(7, 0, 0), display(4, 0, 500)};
    EXPECT_EQ(step_display(displays, 7, 1), 4u);
    EXPECT_EQ(step_display(displays, 4, 1), 9u);
    EXPECT_EQ(step_display(displays, 9, 1), 7u);
}

TEST(DisplaySwitcherStepDisplay, OrdersOddCoordinatesByTheirTotalOrder) {
    // Once NaN is present, a plain < on doubles is no valid sort order.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // -NaN, -inf, -0.0, +0.0, 5, +NaN.
    const std::vector displays{display(6, nan, 0),        display(4, 0.0, 0), display(1, -nan, 0),
                               display(3, -0.0, 0),       display(5, 5, 0),   display(2, -INFINITY, 0)};
    std::vector<std::uint32_t> order{1};
    for (int i = 0; i < 6; ++i) order.push_back(*step_display(displays, order.back(), 1));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 1}));
}

TEST(DisplaySwitcherStepDisplay, NeedsTwoDisplaysAndStartsAnUnknownIdFromTheFirst) {
    EXPECT_EQ(step_display({}, 1, 1), std::nullopt);
    const std::vector one{display(1, 0, 0)};
    EXPECT_EQ(step_display(one, 1, 1), std::nullopt);
    const std::vector two{display(5, 100, 0), display(8, 0, 0)};
    // Id 42 is not listed, so counting starts at the leftmost display, id 8; one step reaches id
    // 5.
    EXPECT_EQ(step_display(two, 42, 1), 5u);
    EXPECT_EQ(step_display(two, 42, 0), 8u);
}

TEST(DisplaySwitcherDisplayAtPoint, FindsTheMonitorOrTheNearest) {
    const std::vector<Rect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {3400, 0, 100, 100}};
    struct Case {
        const char* what;
        Point point;
        std::optional<std::size_t> expected;
    };
    // The second monitor ends at x 3200 and the third starts at 3400, so x 3250 is 50 from one and
    // 150 from the other, and x 3300 is 100 from both.
    const Case cases[] = {
        {"inside the first", {10, 10}, 0},
        {"the shared edge belongs to the right one", {1920, 500}, 1},
        {"the top-left corner is inside", {0, 0}, 0},
        {"below the first", {100, 2000}, 0},
        {"in the gap, nearer the second", {3250, 50}, 1},
        {"in the gap, nearer the third", {3350, 50}, 2},
        {"exactly between two, the earlier wins", {3300, 50}, 1},
        {"far left", {-5000, -5000}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(display_at_point(c.point, monitors), c.expected) << c.what;
    EXPECT_EQ(display_at_point({0, 0}, {}), std::nullopt);
}

}  // namespace
}  // namespace corvane::client
