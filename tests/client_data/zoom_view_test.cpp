/*
 * Checks the arithmetic of a view zoomed into a picture, with positions as fractions of the
 * picture from 0 to 1. At zoom z the visible part is 1/z wide, so its left edge x lies between 0
 * and 1 - 1/z. Zooming, following and resetting change the view in place and tell whether it
 * moved. The region functions only read the view: one works out which part of the display to ask
 * for, the other whether a given part still serves.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "corvane/client/zoom_view.hpp"

namespace corvane::client {
namespace {

constexpr Point kCentre{0.5, 0.5};

TEST(ZoomView, ZoomsBySteps) {
    ZoomView view;
    // The third argument is a point of the picture, the fourth the place in the visible area where
    // it shall appear. The edge is the point less that share of the visible width: 0.5 - 0.5 × 0.8
    // = 0.1.
    EXPECT_TRUE(view_zoom_by(view, 1, kCentre, kCentre));
    EXPECT_DOUBLE_EQ(view.zoom, 1.25);
    // Visible part 0.8 wide, centred on the picture's middle.
    EXPECT_DOUBLE_EQ(view.x, 0.1);
    EXPECT_DOUBLE_EQ(view.y, 0.1);

    ZoomView far;
    // Ten steps would give 1.25 to the tenth power, about 9.3; the zoom stops at 8.
    EXPECT_TRUE(view_zoom_by(far, 10, kCentre, kCentre));
    EXPECT_EQ(far.zoom, 8.0);
}

TEST(ZoomView, ZoomingOutBelowOneGivesTheWholePicture) {
    ZoomView view{.zoom = 1.2, .x = 0.1, .y = 0.15};
    // 1.2 / 1.25 = 0.96 is below 1, so the view becomes the default one and the two points no
    // longer matter.
    EXPECT_TRUE(view_zoom_by(view, -1, {0.9, 0.9}, {0.0, 0.0}));
    EXPECT_EQ(view, ZoomView{});
    // Just above 1: 1.00005 counts as not zoomed.
    ZoomView almost{.zoom = 1.00005 / 1.25, .x = 0, .y = 0};
    view_zoom_by(almost, 1, kCentre, kCentre);
    EXPECT_EQ(almost.zoom, 1.0);
}

TEST(ZoomView, KeepsTheAnchorInPlaceAndTheViewOnThePicture) {
    ZoomView view;
    // Zoom 2 about the picture point 0.5 shown at a quarter of the visible area.
    view_zoom_by(view, std::log(2.0) / std::log(1.25), kCentre, {0.25, 0.25});
    EXPECT_NEAR(view.zoom, 2.0, 1e-12);
    // Steps may be fractions: about 3.1 of them double the zoom. The edge is then 0.5 - 0.25 × 0.5
    // = 0.375.
    EXPECT_NEAR(view.x, 0.375, 1e-12);
    EXPECT_NEAR(view.y, 0.375, 1e-12);
    // The anchor at the far right edge with its place at the left: pushed back on the picture.
    view_zoom_by(view, 0, {1.0, 1.0}, {-3.0, 0.0});
    // Zero steps keep the zoom at 2 and only move the view. x would be 1 + 3 × 0.5 = 2.5 and y
    // would be 1; both are held to 1 - 1/2 = 0.5.
    EXPECT_NEAR(view.x, 0.5, 1e-12);
    EXPECT_NEAR(view.y, 0.5, 1e-12);
}

TEST(ZoomView, ReportsNoChangeWhenNothingMoved) {
    ZoomView view{.zoom = 2, .x = 0.25, .y = 0.25};
    EXPECT_FALSE(view_zoom_by(view, 0, kCentre, kCentre));
    // A shift of 1e-10 is too small to count as a change.
    EXPECT_FALSE(view_zoom_by(view, 0, {0.5 + 1e-10, 0.5}, kCentre));
    ZoomView whole;
    EXPECT_FALSE(view_zoom_by(whole, -3, kCentre, kCentre));
    EXPECT_FALSE(view_reset(whole));
    EXPECT_TRUE(view_reset(view));
    EXPECT_EQ(view, ZoomView{});
}

TEST(ZoomView, FollowingThePointerNeedsAZoomedView) {
    ZoomView view;
    EXPECT_FALSE(view_follow_point(view, {0.1, 0.1}, {0.9, 0.9}));
    EXPECT_EQ(view, ZoomView{});
    // A zoom this close to 1 counts as none, so there is nothing to follow.
    ZoomView almost{.zoom = 1.0001, .x = 0, .y = 0};
    EXPECT_FALSE(view_follow_point(almost, {0.1, 0.1}, {0.9, 0.9}));
}

TEST(ZoomView, APointerAtTheFarRightTakesTheViewToTheRightEdge) {
    for (const double previous : {0.0, 0.3, 0.99, 1.0}) {
        ZoomView view{.zoom = 2, .x = 0.1, .y = 0.25};
        // Movement alone would not get there: from 0.99 it adds only 0.01 × 0.5 to x. The margin
        // asks for 1.02 - 0.5 = 0.52, which is then held to 0.5.
        view_follow_point(view, {previous, 0.5}, {1.0, 0.5});
        EXPECT_DOUBLE_EQ(view.x, 0.5) << previous;
    }
}

TEST(ZoomView, FollowingMovesWithThePointerAndKeepsAMargin) {
    ZoomView view{.zoom = 2, .x = 0.25, .y = 0.25};
    // Moving 0.1 right moves the view 0.05 (half the picture is left to travel).
    EXPECT_TRUE(view_follow_point(view, {0.5, 0.5}, {0.6, 0.5}));
    EXPECT_DOUBLE_EQ(view.x, 0.3);
    EXPECT_DOUBLE_EQ(view.y, 0.25);
    // A pointer that jumps near the left edge of the visible part is kept 0.02 (0.04 of 0.5) in.
    view = ZoomView{.zoom = 2, .x = 0.25, .y = 0.25};
    EXPECT_TRUE(view_follow_point(view, {0.26, 0.5}, {0.26, 0.5}));
    // The pointer did not move, so only the margin acts: 0.26 - 0.02 = 0.24.
    EXPECT_DOUBLE_EQ(view.x, 0.24);
    EXPECT_FALSE(view_follow_point(view, {0.5, 0.5}, {0.5, 0.5}));
}

TEST(ZoomView, AsksForARegionHalfAsLargeAgainAroundTheView) {
    const ZoomView view{.zoom = 1.6, .x = 0.1, .y = 0.2};
    const auto region = view_region_request(view);
    ASSERT_TRUE(region);
    // 1.5 / 1.6 = 0.9375, with the extra half shared between both sides.
    EXPECT_DOUBLE_EQ(region->width, 0.9375);
    EXPECT_DOUBLE_EQ(region->height, 0.9375);
    // 0.1 - 0.25/1.6 is below 0; 0.2 - 0.15625 = 0.04375 fits.
    EXPECT_DOUBLE_EQ(region->x, 0.0);
    EXPECT_NEAR(region->y, 0.04375, 1e-12);

    const ZoomView corner{.zoom = 4, .x = 0.75, .y = 0.75};
    const auto pushed = view_region_request(corner);
    ASSERT_TRUE(pushed);
    // 0.75 - 0.25/4 = 0.6875 would let a width of 0.375 end beyond 1, so the region is pushed back
    // to 1 - 0.375.
    EXPECT_DOUBLE_EQ(pushed->x, 0.625);
    EXPECT_DOUBLE_EQ(pushed->y, 0.625);
    EXPECT_DOUBLE_EQ(pushed->width, 0.375);
}

TEST(ZoomView, AsksForNoRegionUntilTheRegionWouldBeSmallerThanTheDisplay) {
    // The limit lies near a width of 0.999: 1.5 / 1.5015 is just above it, 1.5 / 1.502 just below.
    for (const double zoom : {1.0, 1.0001, 1.2, 1.5, 1.5015}) {
        EXPECT_EQ(view_region_request(ZoomView{.zoom = zoom, .x = 0, .y = 0}), std::nullopt) << zoom;
    }
    EXPECT_TRUE(view_region_request(ZoomView{.zoom = 1.502, .x = 0, .y = 0}));
}

TEST(ZoomView, ARegionServesTheViewWhileItCoversItAndIsNotTooCoarse) {
    const ZoomView view{.zoom = 4, .x = 0.3, .y = 0.4};
    const protocol::Region visible{.x = 0.3, .y = 0.4, .width = 0.25, .height = 0.25};
    EXPECT_TRUE(view_region_ok(view, visible));
    // A region that was asked for has to pass this check, or the view would not be served by its
    // own request.
    EXPECT_TRUE(view_region_ok(view, *view_region_request(view)));
    // The region may start a little inside the visible part: 0.0004 is forgiven, 0.0006 is not.
    EXPECT_TRUE(view_region_ok(view, {.x = 0.3004, .y = 0.4, .width = 0.25, .height = 0.25}));
    EXPECT_FALSE(view_region_ok(view, {.x = 0.3006, .y = 0.4, .width = 0.25, .height = 0.25}));
    EXPECT_FALSE(view_region_ok(view, {.x = 0.3, .y = 0.4, .width = 0.2, .height = 0.25}));
    // 1.34 × 1.5 / 4 = 0.5025 wide at most; the height is not held to it.
    EXPECT_TRUE(view_region_ok(view, {.x = 0.1, .y = 0.1, .width = 0.502, .height = 0.9}));
    EXPECT_FALSE(view_region_ok(view, {.x = 0.1, .y = 0.1, .width = 0.503, .height = 0.6}));
    EXPECT_FALSE(view_region_ok(view, {.x = 0, .y = 0, .width = 1, .height = 1}));
}

TEST(ZoomView, WithoutAZoomOnlyTheWholeDisplayServes) {
    const ZoomView whole;
    // 0.9995 counts as the full width, and the height of 0.5 does not matter here.
    EXPECT_TRUE(view_region_ok(whole, {.x = 0, .y = 0, .width = 0.9995, .height = 0.5}));
    EXPECT_FALSE(view_region_ok(whole, {.x = 0, .y = 0, .width = 0.9, .height = 1}));
    // Nearly whole: zoom 1.4 would ask for 1.07 of the display.
    EXPECT_FALSE(view_region_ok(ZoomView{.zoom = 1.4, .x = 0, .y = 0}, {.x = 0, .y = 0, .width = 0.8, .height = 0.8}));
    // At zoom 1.4 the visible part is about 0.714 wide, so the 0.8 above covers it and is still
    // refused.
    EXPECT_TRUE(view_region_ok(ZoomView{.zoom = 1.4, .x = 0, .y = 0}, {.x = 0, .y = 0, .width = 1, .height = 1}));
}

}  // namespace
}  // namespace corvane::client
