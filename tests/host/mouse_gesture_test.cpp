/*
 * Checks how wheel, scroll, button and gesture events from a client become system input. Most
 * tests send events to an injector whose system is a recorder, flush it and compare the recorded
 * batches, along with the state kept between events, such as scroll fractions, zoom rest and held
 * buttons. The last two tests send the same kinds of event to a real X desktop and compare what
 * arrives there.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <X11/keysym.h>

#include "desktop/gesture_injection.hpp"
#include "desktop/key_injection.hpp"
#include "desktop/mouse_injection.hpp"
#include "host/input_fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::host {
namespace {

using platform::KeyboardInput;
using platform::MouseInput;
using protocol::GestureEvent;
using protocol::GestureKind;
using protocol::MouseButton;
using testing::RecordingInput;
using testing::TestClock;
using Records = std::vector<platform::InputRecord>;
using Batches = std::vector<Records>;

using testing::kFullHd;

// Amounts are signed, and 120 units make one notch.
MouseInput wheel(std::int32_t amount) { return {.mouse_data = amount, .flags = MouseInput::kWheel}; }
MouseInput hwheel(std::int32_t amount) { return {.mouse_data = amount, .flags = MouseInput::kHorizontalWheel}; }
using testing::down;
using testing::up;

// An injector with its recorder and clock. The injector is declared last because the constructor
// builds it from the other two, which therefore have to exist before it and outlive it.
struct Mouse {
    explicit Mouse(InputMode mode = InputMode::Inject, double scroll_speed = 1.5)
        : injector(new_input_injector(testing::make_services(system, clock), mode, kFullHd, scroll_speed)) {}
    // Flushes first, so that what was just injected has reached the recorder. Taking the records
    // also empties it, so each call returns only what came since the last one. How records are
    // grouped into batches is part of what the tests compare.
    Batches batches() {
        testing::flush(*injector);
        Batches batches;
        for (auto& batch : system->take()) batches.push_back(std::move(batch.records));
        return batches;
    }
    // In these tests phase 1 begins a gesture, 2 continues it and 3 ends it.
    void gesture(GestureKind kind, double value, std::uint8_t phase) {
        inject_gesture(*injector, GestureEvent{.kind = kind, .value = value, .phase = phase});
    }

    TestClock clock;
    std::shared_ptr<RecordingInput> system = std::make_shared<RecordingInput>();
    std::shared_ptr<InputInjector> injector;
};

TEST(MouseGestureMouseInjection, WheelNotchesVerticalFirst) {
    Mouse mouse;
    inject_wheel(*mouse.injector, 0, -120);
    inject_wheel(*mouse.injector, 120, 0);
    // Nothing on either axis makes no batch at all.
    inject_wheel(*mouse.injector, 0, 0);
    // Both axes travel in one batch. Wheel amounts pass through unchanged, while scroll amounts
    // are multiplied by the scroll speed.
    inject_wheel(*mouse.injector, 30, 60);
    EXPECT_EQ(mouse.batches(), (Batches{{wheel(-120)}, {hwheel(120)}, {wheel(60), hwheel(30)}}));
}

TEST(MouseGestureMouseInjection, ScrollingKeepsTheFractionsForTheNextScroll) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> scrolls;
        Batches batches;
    };
    // Each amount is multiplied by 1.5, cut towards zero, and the rest is kept. Halves add 0.75
    // each time: 0.75 gives 0, 1.5 gives 1, 1.25 gives 1 and 1.0 gives 1, so four scrolls make
    // three batches. Sideways, -1 becomes +1.5 and turns the wheel by 1. One value that is not
    // finite drops the whole scroll, the good axis included.
    const Case cases[] = {
        {"speed 1.5", {{0, 10}, {0, 10}, {0, 10}}, {{wheel(15)}, {wheel(15)}, {wheel(15)}}},
        {"halves carried", {{0, 0.5}, {0, 0.5}, {0, 0.5}, {0, 0.5}}, {{wheel(1)}, {wheel(1)}, {wheel(1)}}},
        {"the horizontal sign turned", {{10, 0}, {-1, 0}}, {{hwheel(-15)}, {hwheel(1)}}},
        {"both at once, vertical first", {{-2, -2}}, {{wheel(-3), hwheel(3)}}},
        {"not finite: nothing", {{NAN, 1}, {1, INFINITY}}, {}},
    };
    for (const auto& c : cases) {
        // A new injector for each case, so no fraction is carried from one case to the next.
        Mouse mouse;
        for (const auto& [dx, dy] : c.scrolls) inject_scroll(*mouse.injector, dx, dy);
        EXPECT_EQ(mouse.batches(), c.batches) << c.what;
    }
}

TEST(MouseGestureMouseInjection, ButtonsWithTheModifiersTheClientHolds) {
    Mouse mouse;
    set_key_mode(*mouse.injector, false);  // Ctrl and the Windows key stay swapped until the hello says otherwise
    // Modifier 2 is Ctrl, scan code 0x1D. It goes down before the button and is up again before
    // the button's release, although the release carries the modifier too.
    inject_button(*mouse.injector, {.button = MouseButton::Right, .down = true, .click_count = 1, .modifiers = 2});
    inject_button(*mouse.injector, {.button = MouseButton::Right, .down = false, .click_count = 1, .modifiers = 2});
    // Back and Forward share one flag and differ only in mouse_data, 1 and 2.
    inject_button(*mouse.injector, {.button = MouseButton::Back, .down = true});
    inject_button(*mouse.injector, {.button = MouseButton::Forward, .down = true});
    inject_button(*mouse.injector, {.button = MouseButton::Middle, .down = true});
    // A click count of 2 still makes a single press.
    inject_button(*mouse.injector, {.button = MouseButton::Left, .down = true, .click_count = 2});
    EXPECT_EQ(mouse.batches(), (Batches{{down(0x1D)},
                                        {MouseInput{.flags = MouseInput::kRightDown}},
                                        {up(0x1D)},
                                        {MouseInput{.flags = MouseInput::kRightUp}},
                                        {MouseInput{.mouse_data = 1, .flags = MouseInput::kXDown}},
                                        {MouseInput{.mouse_data = 2, .flags = MouseInput::kXDown}},
                                        {MouseInput{.flags = MouseInput::kMiddleDown}},
                                        {MouseInput{.flags = MouseInput::kLeftDown}}}));
    // Right is missing because it was released; the other four never were.
    EXPECT_EQ(mouse.injector->state.held_buttons,
              (std::set{MouseButton::Left, MouseButton::Middle, MouseButton::Back, MouseButton::Forward}));
}

TEST(MouseGestureMouseInjection, TheModesThatInjectNothingLogButtonsWheelAndScroll) {
    Mouse mouse(InputMode::MoveOnly);
    test::LogCapture log;
    inject_button(*mouse.injector, {.button = MouseButton::Left, .down = true, .click_count = 1});
    inject_wheel(*mouse.injector, -120, 240);
    inject_scroll(*mouse.injector, 0.25, -12);
    EXPECT_TRUE(mouse.batches().empty());
    // The scroll is logged as the client sent it, before the speed is applied: -12 and not -18.
    // One decimal is printed, so 0.25 shows as 0.2.
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                               "INFO corvane::input: input (move-only, not injected): button Left down clicks=1 mods=0 at (960, 540)",
                               "INFO corvane::input: input (move-only, not injected): wheel dx=-120 dy=240",
                               "INFO corvane::input: input (move-only, not injected): scroll dx=0.2 dy=-12.0",
                           }));
    // Held buttons are tracked even in a mode that injects nothing.
    EXPECT_EQ(mouse.injector->state.held_buttons, std::set{MouseButton::Left});
}

TEST(MouseGestureInjection, APinchZoomsAsCtrlWithTheWheelInStepsOfForty) {
    Mouse mouse;
    const Records ctrl_wheel_40{down(0x1D), wheel(40), up(0x1D)};
    // A zoom of 0.02 is worth 24 units, and a step is sent for every full 40. The sum runs 24, 48
    // (send 40, keep 8), 32, 56 (send 40, keep 16), so four events make two steps and leave a rest
    // of 16.
    mouse.gesture(GestureKind::Zoom, 0.02, 1);
    mouse.gesture(GestureKind::Zoom, 0.02, 2);
    mouse.gesture(GestureKind::Zoom, 0.02, 2);
    mouse.gesture(GestureKind::Zoom, 0.02, 2);
    EXPECT_EQ(mouse.batches(), (Batches{ctrl_wheel_40, ctrl_wheel_40}));
    EXPECT_NEAR(mouse.injector->state.zoom_rest, 16, 1e-9);
    // A new pinch starts from nothing; zooming out turns the wheel back.
    mouse.gesture(GestureKind::Zoom, -0.1, 1);
    // Worth 1.2 units, too little for a step, so ending the pinch sends nothing. The batch below
    // is -120 in full: had the 16 left from the first pinch been kept, only -104 would have been
    // there and the turn would have been -80.
    mouse.gesture(GestureKind::Zoom, 0.001, 3);
    EXPECT_EQ(mouse.batches(), (Batches{{down(0x1D), wheel(-120), up(0x1D)}}));
}

TEST(MouseGestureInjection, ASwipeFiresItsShortcutOnce) {
    struct Case {
        GestureKind kind;
        double sign;
        Records keys;
        const char* line;
    };
    // The flag true marks an extended key. The shortcuts are Windows+Tab, Windows+D and
    // Ctrl+Windows with the left or right arrow. Keys are released in the reverse order of their
    // presses, so none stays down.
    const Case cases[] = {
        {GestureKind::SwipeVertical, 1, {down(0x5B, true), down(0x0F), up(0x0F), up(0x5B, true)}, "SwipeVertical positive"},
        {GestureKind::SwipeVertical, -1, {down(0x5B, true), down(0x20), up(0x20), up(0x5B, true)}, "SwipeVertical negative"},
        {GestureKind::SwipeHorizontal, 1,
         {down(0x1D), down(0x5B, true), down(0x4B, true), up(0x4B, true), up(0x5B, true), up(0x1D)},
         "SwipeHorizontal positive"},
        {GestureKind::SwipeHorizontal, -1,
         {down(0x1D), down(0x5B, true), down(0x4D, true), up(0x4D, true), up(0x5B, true), up(0x1D)},
         "SwipeHorizontal negative"},
    };
    for (const auto& c : cases) {
        Mouse mouse;
        test::LogCapture log;
        mouse.gesture(c.kind, 0, 1);
        mouse.gesture(c.kind, 0.1 * c.sign, 2);
        // The sum is now 0.25 and still fires nothing. The next 0.1 makes it 0.35, which does, so
        // the threshold lies between the two.
        mouse.gesture(c.kind, 0.15 * c.sign, 2);
        EXPECT_TRUE(mouse.batches().empty());
        mouse.gesture(c.kind, 0.1 * c.sign, 2);
        // Still the same swipe, which has fired already, so this adds neither keys nor a log line.
        mouse.gesture(c.kind, 0.5 * c.sign, 2);
        EXPECT_EQ(mouse.batches(), Batches{c.keys});
        EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{std::string("INFO corvane::input: input: swipe ") + c.line});
        // The end re-arms it.
        mouse.gesture(c.kind, 0, 3);
        // Large enough to fire alone, and it needs no event of phase 1 before it.
        mouse.gesture(c.kind, 0.4 * c.sign, 2);
        EXPECT_EQ(mouse.batches(), Batches{c.keys});
    }
}

TEST(MouseGestureInjection, OnlyInjectedInTheInjectMode) {
    for (const auto mode : {InputMode::MoveOnly, InputMode::DryRun}) {
        Mouse mouse(mode);
        test::LogCapture log;
        mouse.gesture(GestureKind::Zoom, 1, 1);
        mouse.gesture(GestureKind::SwipeVertical, 1, 2);
        EXPECT_TRUE(mouse.batches().empty());
        // Unlike buttons and scrolls, gestures are not even logged in these modes.
        EXPECT_TRUE(log.targeted_lines().empty());
    }
    Mouse mouse;
    mouse.gesture(GestureKind::Zoom, NAN, 1);
    mouse.gesture(GestureKind::Rotate, 1, 2);
    mouse.gesture(GestureKind::SwipeVertical, INFINITY, 2);
    EXPECT_TRUE(mouse.batches().empty());
    // An infinite value must not get into the sum, since no later movement could bring it back to
    // a finite one.
    EXPECT_EQ(mouse.injector->state.swipe_total, 0);
}

TEST(MouseGestureMouseInjectionX11, WheelScrollZoomSwipeAndButtonsArrive) {
    testing::XDesktop desktop;
    std::string why;
    if (!desktop.start({}, why)) GTEST_SKIP() << why;
    TestClock clock;
    const auto injector = new_input_injector(testing::make_services(desktop.system, clock), InputMode::Inject, kFullHd, 1.5);
    using Kind = test::XInputRecorder::Event::Kind;
    // Flushes, then returns what the X server delivered. Keys are compared by keysym because
    // keycodes depend on the keyboard mapping.
    const auto arrived = [&] {
        testing::flush(*injector);
        std::vector<std::pair<Kind, std::uint32_t>> seen;  // keysyms for keys, numbers for buttons
        for (const auto& event : desktop.recorder->take()) {
            const bool key = event.kind == Kind::KeyDown || event.kind == Kind::KeyUp;
            seen.emplace_back(event.kind, key ? desktop.recorder->keysym_of(event.detail) : event.detail);
        }
        return seen;
    };
    using Seen = std::vector<std::pair<Kind, std::uint32_t>>;

    // X has no wheel amounts: each notch is a press and release of a button, 4 for up, 5 for down
    // and 7 for right. So 240 arrives as two clicks of button 7.
    inject_wheel(*injector, 0, -120);
    inject_wheel(*injector, 240, 0);
    EXPECT_EQ(arrived(), (Seen{{Kind::ButtonDown, 5}, {Kind::ButtonUp, 5}, {Kind::ButtonDown, 7}, {Kind::ButtonUp, 7},
                               {Kind::ButtonDown, 7}, {Kind::ButtonUp, 7}}));

    inject_scroll(*injector, 0, 40);  // 60 units: half a notch
    EXPECT_EQ(arrived(), Seen{});
    // The 60 units kept from the first scroll and 60 more make 120, one whole notch.
    inject_scroll(*injector, 0, 40);
    EXPECT_EQ(arrived(), (Seen{{Kind::ButtonDown, 4}, {Kind::ButtonUp, 4}}));

    // A zoom of 0.1 is 120 units, sent as one turn between a single press and release of Ctrl.
    inject_gesture(*injector, GestureEvent{.kind = GestureKind::Zoom, .value = 0.1, .phase = 1});
    EXPECT_EQ(arrived(), (Seen{{Kind::KeyDown, XK_Control_L}, {Kind::ButtonDown, 4}, {Kind::ButtonUp, 4}, {Kind::KeyUp, XK_Control_L}}));

    inject_gesture(*injector, GestureEvent{.kind = GestureKind::SwipeVertical, .value = 0.5, .phase = 2});
    EXPECT_EQ(arrived(), (Seen{{Kind::KeyDown, XK_Super_L}, {Kind::KeyDown, XK_Tab}, {Kind::KeyUp, XK_Tab}, {Kind::KeyUp, XK_Super_L}}));

    // Modifier 1 is Shift, and Back arrives as X button 8.
    inject_button(*injector, {.button = MouseButton::Back, .down = true, .click_count = 1, .modifiers = 1});
    inject_button(*injector, {.button = MouseButton::Back, .down = false, .click_count = 1, .modifiers = 1});
    EXPECT_EQ(arrived(), (Seen{{Kind::KeyDown, XK_Shift_L}, {Kind::ButtonDown, 8}, {Kind::KeyUp, XK_Shift_L}, {Kind::ButtonUp, 8}}));
    EXPECT_TRUE(desktop.recorder->keys_down().empty());
    EXPECT_EQ(desktop.recorder->button_mask(), 0u);
}

TEST(MouseGestureMouseInjectionX11, OneHugeScrollOrZoomTurnsAFewScreensWorthAndIsSaidOnce) {
    testing::XDesktop desktop;
    std::string why;
    if (!desktop.start({}, why)) GTEST_SKIP() << why;
    TestClock clock;
    const auto injector = new_input_injector(testing::make_services(desktop.system, clock), InputMode::Inject, kFullHd, 1.5);
    test::LogCapture log;
    // Counts presses only, so a notch counts once and the Ctrl key around a zoom does not count.
    const auto presses = [&] {
        testing::flush(*injector);
        std::size_t count = 0;
        for (const auto& event : desktop.recorder->take()) {
            if (event.kind == test::XInputRecorder::Event::Kind::ButtonDown) ++count;
        }
        return count;
    };
    inject_scroll(*injector, 0, 1e30);
    EXPECT_EQ(presses(), 100u);
    // The full 100 notches again, in the other direction: the part cut from the first scroll was
    // dropped, because a rest of that size would have cancelled this one.
    inject_scroll(*injector, 0, -1e30);
    EXPECT_EQ(presses(), 100u);
    inject_gesture(*injector, GestureEvent{.kind = GestureKind::Zoom, .value = 1e30, .phase = 1});
    EXPECT_EQ(presses(), 100u);
    // Three events were cut, yet the log has a single line about it.
    EXPECT_EQ(testing::count_containing(log.targeted_lines(), "notches is cut to"), 1u);
    EXPECT_EQ(desktop.recorder->button_mask(), 0u);
    EXPECT_TRUE(desktop.recorder->keys_down().empty());
}

}  // namespace
}  // namespace corvane::host
