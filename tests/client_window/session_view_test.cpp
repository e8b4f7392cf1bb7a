/*
 * Checks the session view's helpers on plain values, without opening a window or a session.
 * Picture placement and the visible part are computed from their arguments alone. Notices live in
 * a SessionView, and reading one past its time also removes it.
 */
#include <gtest/gtest.h>

#include "client_window/window_fixture.hpp"
#include "window/session_view.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

TEST(SessionView, ThePictureIsPlacedByTheScaleChoice) {
    struct Case {
        Scale scale;
        float pixels_per_point;
        Area placed;
    };
    const Area area{0, 0, 1000, 1000};
    // Fit scales by 1000 / 1920, so the height is 562.5 and 218.75 stays free above and below.
    // Fill scales by 1000 / 1080, giving a width of 1777.78 that overhangs by 388.89 on each side.
    // Native is 1920 / 1.25 = 1536 by 864 points, centred.
    const Case cases[] = {
        {Scale::Fit, 1.0f, {0, 218.75f, 1000, 781.25f}},
        {Scale::Fill, 1.0f, {-388.8889f, 0, 1388.8889f, 1000}},
        {Scale::Native, 1.25f, {-268, 68, 1268, 932}},
    };
    for (const Case& c : cases) {
        const Area placed = place_picture(area, 1920, 1080, c.scale, c.pixels_per_point);
        EXPECT_NEAR(placed.left, c.placed.left, 0.01) << scale_word(c.scale);
        EXPECT_NEAR(placed.top, c.placed.top, 0.01) << scale_word(c.scale);
        EXPECT_NEAR(placed.right, c.placed.right, 0.01) << scale_word(c.scale);
        EXPECT_NEAR(placed.bottom, c.placed.bottom, 0.01) << scale_word(c.scale);
    }
    EXPECT_EQ(place_picture(area, 0, 1080, Scale::Fit, 1.0f), area) << "no picture yet";
    EXPECT_EQ(place_picture(Area{5, 5, 5, 5}, 1920, 1080, Scale::Fit, 1.0f), (Area{5, 5, 5, 5})) << "an empty area";
}

TEST(SessionView, TheVisiblePartFollowsTheZoomInsideTheStreamsRegion) {
    EXPECT_EQ(visible_part(ZoomView{}, std::nullopt), (Area{0, 0, 1, 1}));
    // Zoom 2 at 0.25 shows 0.25 to 0.75, exactly the region the stream carries, hence the whole
    // picture.
    EXPECT_EQ(visible_part(ZoomView{.zoom = 2.0, .x = 0.25, .y = 0.25}, protocol::Region{0.25, 0.25, 0.5, 0.5}),
              (Area{0, 0, 1, 1}));
    EXPECT_EQ(visible_part(ZoomView{.zoom = 2.0, .x = 0.5, .y = 0.0}, std::nullopt), (Area{0.5f, 0, 1, 0.5f}));
}

TEST(SessionView, ANoticeShowsFor2Point6SecondsFromItsOwnStamp) {
    SessionView view;
    show_notice(view, std::string_view("first"));
    show_notice(view, std::string("second"));
    // Read after the second notice, which replaced the first and its stamp.
    const auto stamp = view.notice->set_at;
    EXPECT_EQ(shown_notice(view, stamp + 2599ms), "second");
    EXPECT_EQ(shown_notice(view, stamp + 2600ms), std::nullopt);
    EXPECT_FALSE(view.notice) << "a notice whose time has passed is removed";
}

}  // namespace
}  // namespace corvane::client
