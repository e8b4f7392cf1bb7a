/*
 * Checks how mouse button changes become inputs for the host: click counts, the place sent ahead
 * of a button, changes that are dropped, and the release of everything held. Each call to
 * track_mouse_button reads and updates one ButtonState and returns no input, the button alone, or
 * a place followed by the button. Calls on the same state build on each other, so their order
 * matters. The tests set captured and host_mouse on the state directly.
 */
#include <gtest/gtest.h>

#include "corvane/client/button_state.hpp"

namespace corvane::client {
namespace {

using protocol::MouseButton;

ButtonInput button(MouseButton which, bool down, std::int64_t count) {
    return ButtonInput{.button = which, .down = down, .click_count = count};
}

// The arguments that vary from call to call; counts fills in a fixed place on the picture. The
// point serves to measure the distance between clicks, and at_ms is in milliseconds.
struct Press {
    MouseButton which;
    bool down;
    WindowPoint point;
    std::uint64_t at_ms;
};

// The click counts of the presses and releases, in order.
std::vector<std::int64_t> counts(ButtonState& state, const std::vector<Press>& presses) {
    std::vector<std::int64_t> out;
    for (const auto& p : presses) {
        const auto inputs = track_mouse_button(state, p.which, p.down, p.point, 0.5, 0.5, true, p.at_ms);
        // The button is the last input because a place may come before it. A dropped change adds
        // nothing, so the result can be shorter than the list of presses.
        if (!inputs.empty()) out.push_back(std::get<ButtonInput>(inputs.back()).click_count);
    }
    return out;
}

TEST(ButtonState, CountsClicksByTimeAndDistance) {
    // A press counts one more than the last when it is the same button, less than 500 ms later and
    // close enough, and a release repeats the count of its press. In the first case the presses at
    // 1000 and 1300 are 300 ms and 3 points apart, which gives 1, 1, 2, 2.
    struct Case {
        const char* what;
        bool captured;
        std::vector<Press> presses;
        std::vector<std::int64_t> expected;
    };
    // Time runs from press to press: with presses at 1000 and 1500 the release at 1001 is only 499
    // ms back, yet the count starts again. When the clock goes from 5000 back to 10, an unsigned
    // subtraction would wrap to a huge gap; the expected 2 needs it to count as zero.
    const Case cases[] = {
        {"300 ms and 3 points apart: a double click",
         false,
         {{MouseButton::Left, true, {10, 10}, 1000},
          {MouseButton::Left, false, {10, 10}, 1100},
          {MouseButton::Left, true, {13, 10}, 1300},
          {MouseButton::Left, false, {13, 10}, 1350}},
         {1, 1, 2, 2}},
        {"499 ms apart still counts",
         false,
         {{MouseButton::Left, true, {0, 0}, 0}, {MouseButton::Left, false, {0, 0}, 1},
          {MouseButton::Left, true, {0, 0}, 499}},
         {1, 1, 2}},
        {"500 ms apart: two single clicks",
         false,
         {{MouseButton::Left, true, {0, 0}, 1000}, {MouseButton::Left, false, {0, 0}, 1001},
          {MouseButton::Left, true, {0, 0}, 1500}},
         {1, 1, 1}},
        {"6 points apart: two single clicks",
         false,
         {{MouseButton::Left, true, {0, 0}, 0}, {MouseButton::Left, false, {0, 0}, 1},
          {MouseButton::Left, true, {0, 6}, 100}},
         {1, 1, 1}},
        {"while captured any distance counts",
         true,
         {{MouseButton::Left, true, {0, 0}, 0}, {MouseButton::Left, false, {0, 0}, 1},
          {MouseButton::Left, true, {900, 600}, 100}},
         {1, 1, 2}},
        {"a triple click",
         false,
         {{MouseButton::Left, true, {0, 0}, 0}, {MouseButton::Left, false, {0, 0}, 1},
          {MouseButton::Left, true, {0, 0}, 200}, {MouseButton::Left, false, {0, 0}, 201},
          {MouseButton::Left, true, {0, 0}, 400}},
         {1, 1, 2, 2, 3}},
        {"another button starts again",
         false,
         {{MouseButton::Left, true, {0, 0}, 0}, {MouseButton::Left, false, {0, 0}, 1},
          {MouseButton::Right, true, {0, 0}, 100}, {MouseButton::Right, false, {0, 0}, 101},
          {MouseButton::Left, true, {0, 0}, 200}},
         {1, 1, 1, 1, 1}},
        {"a release of an older button after another press counts 1",
         false,
         {{MouseButton::Left, true, {0, 0}, 0}, {MouseButton::Right, true, {0, 0}, 10},
          {MouseButton::Left, false, {0, 0}, 20}},
         {1, 1, 1}},
        {"a clock that went back counts as no time",
         false,
         {{MouseButton::Left, true, {0, 0}, 5000}, {MouseButton::Left, false, {0, 0}, 5001},
          {MouseButton::Left, true, {0, 0}, 10}},
         {1, 1, 2}},
    };
    for (const auto& c : cases) {
        // A new state for each case, since a press left over from the last one would change the
        // first count.
        ButtonState state;
        state.captured = c.captured;
        EXPECT_EQ(counts(state, c.presses), c.expected) << c.what;
    }
}

TEST(ButtonState, SendsThePlaceBeforeTheButtonUnlessCaptured) {
    ButtonState state;
    // The place is held within 0 to 1, so 1.5 and -0.25 are sent as 1.0 and 0.0. The window point
    // {1, 2} is not sent.
    EXPECT_EQ(track_mouse_button(state, MouseButton::Middle, true, {1, 2}, 1.5, -0.25, true, 0),
              (std::vector<RoutedInput>{PositionInput{1.0, 0.0}, button(MouseButton::Middle, true, 1)}));
    state.captured = true;
    // While captured no place is sent, and being off the picture does not stop the button.
    EXPECT_EQ(track_mouse_button(state, MouseButton::Middle, false, {1, 2}, 0.3, 0.3, false, 10),
              (std::vector<RoutedInput>{button(MouseButton::Middle, false, 1)}));
}

TEST(ButtonState, IgnoresPressesThatShouldNotReachTheHost) {
    ButtonState state;
    // Off the picture and not captured.
    EXPECT_TRUE(track_mouse_button(state, MouseButton::Left, true, {}, 0, 0, false, 0).empty());
    // Back and forward need the host's "mouse".
    EXPECT_TRUE(track_mouse_button(state, MouseButton::Back, true, {}, 0, 0, true, 0).empty());
    EXPECT_TRUE(track_mouse_button(state, MouseButton::Forward, true, {}, 0, 0, true, 0).empty());
    // A release of a button that is not held.
    EXPECT_TRUE(track_mouse_button(state, MouseButton::Left, false, {}, 0, 0, true, 0).empty());
    // A dropped press must not be held, or a release would later go out for a button the host did
    // not see pressed.
    EXPECT_TRUE(state.held.empty());

    state.host_mouse = true;
    // Two inputs: the place and then the button.
    EXPECT_EQ(track_mouse_button(state, MouseButton::Back, true, {}, 0, 0, true, 0).size(), 2u);
    // A second press of a held button.
    EXPECT_TRUE(track_mouse_button(state, MouseButton::Back, true, {}, 0, 0, true, 1).empty());
    state.captured = true;
    // Captured, so the press goes out although it is off the picture, and without a place.
    EXPECT_EQ(track_mouse_button(state, MouseButton::Forward, true, {}, 0, 0, false, 2).size(), 1u);
}

TEST(ButtonState, ReleasesEveryHeldButtonInItsPlaceInTheList) {
    ButtonState state;
    state.host_mouse = true;
    for (const auto which : {MouseButton::Left, MouseButton::Right, MouseButton::Middle, MouseButton::Back}) {
        track_mouse_button(state, which, true, {}, 0, 0, true, 0);
    }
    // Releasing Left moves the last held (Back) into its place.
    track_mouse_button(state, MouseButton::Left, false, {}, 0, 0, true, 0);
    // The held list was Left, Right, Middle, Back and is now Back, Right, Middle. Releases follow
    // that order; closing the gap by shifting would give Right, Middle, Back instead. No places
    // are sent with them.
    EXPECT_EQ(release_buttons_events(state),
              (std::vector<RoutedInput>{button(MouseButton::Back, false, 1), button(MouseButton::Right, false, 1),
                                        button(MouseButton::Middle, false, 1)}));
    EXPECT_TRUE(state.held.empty());
    // The first call emptied the list, so a second one does not repeat the releases.
    EXPECT_TRUE(release_buttons_events(state).empty());
}

}  // namespace
}  // namespace corvane::client
