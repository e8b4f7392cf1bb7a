// The session view's input for the host, on a real client session: keys through the key state
// with the window's own modifiers, clicks at their place on the picture, the wheel, raw motion of
// a captured mouse, the clipboard shortcuts, and what losing the focus releases.
#include <gtest/gtest.h>

#include <algorithm>

#include "client_window/keyboard_usages.hpp"
#include "client_window/session_fixture.hpp"
#include "corvane/client/scancode.hpp"
#include "linux/grab_key_codes.hpp"
#include "linux/scan_code_keys.hpp"
#include "window/session_input.hpp"

namespace corvane::client::testing {
namespace {

using platform::KeyName;
using platform::Modifiers;
using platform::PointerButton;
using platform::WheelUnit;
using protocol::KeyEvent;

constexpr Modifiers kShift{.shift = true};

std::vector<KeyEvent> keys_of(const HostReceived& received) { return received.all<KeyEvent>(); }

TEST(SessionInputKeys, TheKeyTableGivesTheHostsUsages) {
    struct Case {
        KeyName key;
        std::optional<std::uint16_t> usage;
    };
    const Case cases[] = {
        {KeyName::A, 4},           {KeyName::Z, 29},          {KeyName::Num1, 30},      {KeyName::Num0, 39},
        {KeyName::Enter, 40},      {KeyName::Space, 44},      {KeyName::Plus, 46},      {KeyName::Equals, 46},
        {KeyName::Pipe, 49},       {KeyName::Colon, 51},      {KeyName::Backtick, 53},  {KeyName::Questionmark, 56},
        {KeyName::F1, 58},         {KeyName::F12, 69},        {KeyName::Delete, 76},    {KeyName::ArrowUp, 82},
        {KeyName::F13, std::nullopt}, {KeyName::Copy, std::nullopt}, {KeyName::Exclamationmark, std::nullopt},
        {KeyName::OpenCurlyBracket, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(key_usage(c.key), c.usage) << static_cast<int>(c.key);
}

// A key typed in the window reaches the host as the key at its place, through the keyboard
// hook's scan-code table: the window's event carries the place the native window gives it
// (the X keycode's), and the session sends that place's usage, whatever the key's name. The
// modifier keys reach the host through the window's modifier state instead. A key the keyboard
// hook takes goes by the same table.
TEST(SessionInputKeys, EveryKeycodeOfTheKeyboardGivesItsUsage) {
    for (unsigned keycode = 0; keycode <= 255; ++keycode) {
        const auto listed = keyboard_usage(keycode);
        const auto key = platform::key_of_x_keycode(keycode);
        std::optional<platform::KeyPlace> place;
        if (key) place = platform::KeyPlace{.scan_code = key->scan_code, .extended = key->extended};
        const platform::input::Key event{.key = KeyName::Other, .pressed = true, .place = place};
        const auto window_usage = listed && is_modifier_usage(*listed) ? std::nullopt : listed;
        EXPECT_EQ(key_event_usage(event), window_usage) << "keycode " << keycode;

        if (keycode == kPauseKeycode) continue;  // the hook knows Pause by its virtual key
        const auto grabbed = platform::grabbed_key_of_keycode(keycode, true);
        EXPECT_EQ(scancode_to_usage(grabbed.scan_code, grabbed.extended), listed) << "keycode " << keycode;
    }
}

// A key's place decides over its name: the ISO key reaches the host as itself on any layout,
// and a name alone (a window system that gives no place) still goes by the key table.
TEST(SessionInputKeys, APlaceDecidesOverTheName) {
    using platform::KeyPlace;
    using platform::input::Key;
    EXPECT_EQ(key_event_usage(Key{.key = KeyName::Other, .place = KeyPlace{0x56, false}}), 0x64);
    EXPECT_EQ(key_event_usage(Key{.key = KeyName::Backslash, .place = KeyPlace{0x73, false}}), 0x87);
    EXPECT_EQ(key_event_usage(Key{.key = KeyName::Z, .place = KeyPlace{0x15, false}}), 0x1C);
    EXPECT_EQ(key_event_usage(Key{.key = KeyName::Z}), 0x1D);
    EXPECT_EQ(key_event_usage(Key{.key = KeyName::Other}), std::nullopt);
    EXPECT_EQ(key_event_usage(Key{.key = KeyName::A, .place = KeyPlace{0x54, false}}), std::nullopt);
    EXPECT_EQ(key_event_usage(Key{.key = KeyName::Other, .place = KeyPlace{0x1D, true}}), std::nullopt);
}

class SessionInput : public SessionTest {};

// The key left of Z, which has no name, reaches the host with the Shift held for it.
TEST_F(SessionInput, TheKeyLeftOfZReachesTheHost) {
    start_session();
    welcome({"hostKeys"});
    host_receives();
    const platform::KeyPlace iso{0x56, false};
    input_.events.push_back(platform::input::Key{.key = KeyName::Other, .pressed = true, .modifiers = kShift, .place = iso});
    input_.events.push_back(platform::input::Key{.key = KeyName::Other, .pressed = false, .modifiers = kShift, .place = iso});
    input_.modifiers = {};
    frame();
    const std::vector<KeyEvent> expected = {{225, true, 1}, {0x64, true, 1}, {0x64, false, 1}, {225, false, 0}};
    EXPECT_EQ(keys_of(host_receives()), expected);
}

// Shift comes from the window's own modifiers, as each key came: a capital typed within one
// frame keeps its Shift, and the next letter has none.
TEST_F(SessionInput, TypedKeysReachTheHostWithTheirOwnShift) {
    start_session();
    welcome({"hostKeys", "mouse"});
    host_receives();
    type(KeyName::H, kShift);
    type(KeyName::I);
    frame();
    const std::vector<KeyEvent> expected = {
        {225, true, 1}, {11, true, 1}, {11, false, 1}, {225, false, 0}, {12, true, 0}, {12, false, 0},
    };
    EXPECT_EQ(keys_of(host_receives()), expected);
}

// AltGr (the right Alt, with Ctrl on Windows keyboards) types characters: the host gets the
// right Alt and no Ctrl, and a plain Ctrl+Alt still gives both.
TEST_F(SessionInput, AltGrIsTheRightAltWithoutCtrl) {
    start_session();
    welcome({"hostKeys"});
    host_receives();
    type(KeyName::Q, Modifiers{.ctrl = true, .alt = true, .right_alt = true});
    input_.modifiers = {};
    frame();
    const std::vector<KeyEvent> alt_gr = {{230, true, 4}, {20, true, 4}, {20, false, 4}, {230, false, 0}};
    EXPECT_EQ(keys_of(host_receives()), alt_gr);

    type(KeyName::E, Modifiers{.ctrl = true, .alt = true});
    frame();
    const std::vector<KeyEvent> ctrl_alt = {{224, true, 2}, {226, true, 6}, {8, true, 6},
                                            {8, false, 6}, {224, false, 4}, {226, false, 0}};
    EXPECT_EQ(keys_of(host_receives()), ctrl_alt);
}

TEST_F(SessionInput, ACopyThatComesWithItsKeySendsTheKeyOnce) {
    start_session();
    welcome({"hostKeys"});
    host_receives();
    const Modifiers ctrl{.ctrl = true};
    input_.events.push_back(platform::input::Copy{});
    key(KeyName::C, true, ctrl);
    key(KeyName::C, false, ctrl);
    input_.modifiers = {};
    frame();
    const std::vector<KeyEvent> once = {{224, true, 2}, {6, true, 2}, {6, false, 2}, {224, false, 0}};
    EXPECT_EQ(keys_of(host_receives()), once);

    // A paste key of its own (no V in the frame) is a tap of V.
    input_.events.push_back(platform::input::Paste{});
    frame();
    const std::vector<KeyEvent> tap = {{25, true, 0}, {25, false, 0}};
    EXPECT_EQ(keys_of(host_receives()), tap);
}

// Losing the focus while a key and a button are held releases both at the host, once; the focus
// coming back sends nothing, and the key's auto-repeats from before are not sent.
TEST_F(SessionInput, LosingTheFocusReleasesWhatIsHeldOnce) {
    start_session();
    welcome({"hostKeys", "mouse"});
    frame();
    host_receives();
    pointer_to(640, 360);
    key(KeyName::A, true);
    button(PointerButton::Primary, true);
    frame();
    const auto pressed = host_receives();
    EXPECT_EQ(keys_of(pressed), (std::vector<KeyEvent>{{4, true, 0}}));
    ASSERT_EQ(pressed.all<protocol::MouseButtonEvent>().size(), 1u);

    host_.window_state.focused = false;
    frame();
    frame();
    const auto released = host_receives();
    EXPECT_EQ(keys_of(released), (std::vector<KeyEvent>{{4, false, 0}}));
    EXPECT_EQ(released.all<protocol::MouseButtonEvent>(),
              (std::vector<protocol::MouseButtonEvent>{{protocol::MouseButton::Left, false, 1, 0}}));

    // While away: the key is let go and pressed again (held there); back here its repeats are not
    // sent, and nothing is sent for the focus coming back.
    key(KeyName::A, false);
    key(KeyName::B, true);
    frame();
    host_.window_state.focused = true;
    frame();
    input_.events.push_back(platform::input::Key{.key = KeyName::B, .pressed = true, .repeat = true});
    frame();
    const auto back = host_receives();
    EXPECT_TRUE(back.only_timed_controls()) << back.controls.size();
    key(KeyName::B, false);
    frame();
    EXPECT_TRUE(keys_of(host_receives()).empty()) << "the host never saw B go down";
}

// What the window lets go of as it loses the focus with only modifiers held: an Alt that no key
// used (an Alt+Tab's Alt, the Tab taken by the desktop) goes behind a tap of left Ctrl, so that a
// Windows host does not take it for a lone Alt tap and open the focused program's menus; an Alt
// that typed a key, and every other modifier, go as they are.
TEST_F(SessionInput, LosingTheFocusLetsNoAltGoAsALoneTap) {
    struct Case {
        const char* what;
        Modifiers held;
        // A key typed in the window under the modifiers, or none.
        std::optional<KeyName> typed;
        std::vector<KeyEvent> released;
    };
    const Modifiers alt{.alt = true};
    const Case cases[] = {
        {"an Alt+Tab's Alt", alt, std::nullopt, {{224, true, 6}, {224, false, 4}, {226, false, 0}}},
        {"AltGr, the right Alt", Modifiers{.ctrl = true, .alt = true, .right_alt = true}, std::nullopt,
         {{224, true, 6}, {224, false, 4}, {230, false, 0}}},
        {"an Alt that typed a key", alt, KeyName::F, {{226, false, 0}}},
        {"Shift", kShift, std::nullopt, {{225, false, 0}}},
        {"Ctrl and Alt", Modifiers{.ctrl = true, .alt = true}, std::nullopt, {{224, false, 4}, {226, false, 0}}},
    };
    start_session();
    welcome({"hostKeys", "mouse"});
    frame();
    host_receives();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.window_state.focused = true;
        input_.modifiers = c.held;
        frame();
        if (c.typed) type(*c.typed, c.held);
        frame();
        host_receives();
        host_.window_state.focused = false;
        frame();
        input_.modifiers = {};
        frame();
        EXPECT_EQ(keys_of(host_receives()), c.released);
    }
}

// A key still held as the picture quality window closes: the host was told of its release as the
// window opened, and its auto-repeats afterwards press nothing there (also when none came while the
// window was up), nor does its release; a key typed afterwards goes through. The same for a
// shortcut's key.
TEST_F(SessionInput, AKeyHeldAsTheQualityWindowClosesRepeatsNothingIntoTheHost) {
    struct Case {
        const char* what;
        KeyName key;
        Modifiers modifiers;
        bool pressed_with_the_window_up;
        std::vector<KeyEvent> told_before;
    };
    const Modifiers ctrl_alt{.ctrl = true, .alt = true};
    const Case cases[] = {
        {"pressed before the window opened", KeyName::A, {}, false, {{4, true, 0}, {4, false, 0}}},
        {"pressed while the window was open", KeyName::A, {}, true, {}},
        {"the statistics' shortcut", KeyName::S, ctrl_alt, false,
         {{224, true, 2}, {226, true, 6}, {224, false, 4}, {226, false, 0}}},
    };
    start_session();
    welcome({"hostKeys"});
    frame();
    host_receives();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        input_.modifiers = c.modifiers;
        if (!c.pressed_with_the_window_up) {
            key(c.key, true, c.modifiers);
            frame();
        }
        session()->overlays.quality_open = true;
        frame();
        if (c.pressed_with_the_window_up) {
            key(c.key, true, c.modifiers);
            frame();
        }
        input_.modifiers = {};
        frame();
        session()->overlays.quality_open = false;
        frame();
        EXPECT_EQ(keys_of(host_receives()), c.told_before);
        input_.events.push_back(platform::input::Key{.key = c.key, .pressed = true, .repeat = true});
        frame();
        key(c.key, false);
        frame();
        EXPECT_TRUE(keys_of(host_receives()).empty());
        type(KeyName::B);
        frame();
        EXPECT_EQ(keys_of(host_receives()), (std::vector<KeyEvent>{{5, true, 0}, {5, false, 0}}));
    }
}

TEST_F(SessionInput, AClickLandsAtItsPlaceOnTheHostsDisplay) {
    start_session();
    welcome({"mouse"});
    session()->picture_width = 1280;
    session()->picture_height = 676;
    frame();
    host_receives();
    // The 1280 × 720 window shows the 1280 × 676 picture it asked for whole, below its 44-point
    // title bar: the first row below the bar is the picture's first row.
    pointer_to(0, 44);
    frame();
    const auto top_left = host_receives().all_datagrams<protocol::InputDatagram::PointerAbsolute>();
    ASSERT_FALSE(top_left.empty());
    EXPECT_EQ(top_left.back(), (protocol::InputDatagram::PointerAbsolute{0, 0}));
    // A click on the bar is the window's own.
    pointer_to(320, 20);
    button(PointerButton::Primary, true);
    button(PointerButton::Primary, false);
    frame();
    EXPECT_TRUE(host_receives().all<protocol::MouseButtonEvent>().empty());
    pointer_to(320, 44 + 169);
    button(PointerButton::Primary, true);
    button(PointerButton::Primary, false);
    frame();
    const auto received = host_receives();
    const auto positions = received.all_datagrams<protocol::InputDatagram::PointerAbsolute>();
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back(), (protocol::InputDatagram::PointerAbsolute{16384, 16384}));
    EXPECT_EQ(received.all<protocol::MouseButtonEvent>(),
              (std::vector<protocol::MouseButtonEvent>{{protocol::MouseButton::Left, true, 1, 0},
                                                       {protocol::MouseButton::Left, false, 1, 0}}));

    // Zoomed twice, the pointer at the picture's right edge shows the display's right half and
    // points at its right edge.
    session()->view.zoom = 2.0;
    pointer_to(1280, 44 + 338);
    frame();
    EXPECT_DOUBLE_EQ(session()->view.x, 0.5);
    const auto zoomed = host_receives().all_datagrams<protocol::InputDatagram::PointerAbsolute>();
    ASSERT_FALSE(zoomed.empty());
    EXPECT_EQ(zoomed.back().x, 65535);
}

TEST_F(SessionInput, TheWheelSendsWholeNotchesAndKeepsTheRest) {
    start_session();
    welcome({"mouse"});
    frame();
    host_receives();
    pointer_to(640, 360);
    frame();
    host_receives();
    wheel(WheelUnit::Line, 0, 0.5f);
    frame();
    EXPECT_EQ(host_receives().all_datagrams<protocol::InputDatagram::Wheel>(),
              (std::vector<protocol::InputDatagram::Wheel>{{0, 60}}));
    wheel(WheelUnit::Line, 0, 0.004f);
    frame();
    EXPECT_TRUE(host_receives().all_datagrams<protocol::InputDatagram::Wheel>().empty()) << "0.48 units wait";
    wheel(WheelUnit::Line, 0, 0.004f);
    wheel(WheelUnit::Line, 0, -1.0f);
    wheel(WheelUnit::Point, 0, 0);
    frame();
    const auto turned = host_receives();
    EXPECT_EQ(turned.all_datagrams<protocol::InputDatagram::Wheel>(),
              (std::vector<protocol::InputDatagram::Wheel>{{0, -119}}))
        << "0.96 kept, and 120 back";
    EXPECT_TRUE(turned.all_datagrams<protocol::InputDatagram::Scroll>().empty()) << "a point scroll of nothing";
}

TEST_F(SessionInput, CtrlAltWheelZoomsOnlyTowardAHostThatSendsRegions) {
    const Modifiers ctrl_alt{.ctrl = true, .alt = true};
    start_session();
    welcome({"mouse"});
    pointer_to(640, 360);
    frame();
    host_receives();
    wheel(WheelUnit::Line, 0, 1, ctrl_alt);
    input_.modifiers = ctrl_alt;
    frame();
    EXPECT_DOUBLE_EQ(session()->view.zoom, 1.0);
    EXPECT_EQ(host_receives().all_datagrams<protocol::InputDatagram::Wheel>(),
              (std::vector<protocol::InputDatagram::Wheel>{{0, 120}}));

    welcome({"mouse", "region"});
    wheel(WheelUnit::Line, 0, 1, ctrl_alt);
    frame();
    EXPECT_DOUBLE_EQ(session()->view.zoom, 1.25);
    EXPECT_TRUE(host_receives().all_datagrams<protocol::InputDatagram::Wheel>().empty());
}

TEST_F(SessionInput, ACapturedMouseSendsWholeCountsAndKeepsTheRest) {
    start_session();
    welcome({"mouse"});
    frame();
    type(KeyName::M, Modifiers{.ctrl = true, .alt = true});
    input_.modifiers = {};
    frame();
    ASSERT_TRUE(session()->input.mouse_captured);
    EXPECT_TRUE(host_.has_command("cursor_grab on"));
    host_receives();
    raw_motion(2.5f, -1.25f);
    frame();
    raw_motion(0.5f, -0.75f);
    frame();
    EXPECT_EQ(host_receives().all_datagrams<protocol::InputDatagram::PointerPixel>(),
              (std::vector<protocol::InputDatagram::PointerPixel>{{2, -1}, {1, -1}}));
    EXPECT_FLOAT_EQ(session()->input.motion_remainder[0], 0.0f);
}

// With the displays panel open (and its switcher not armed), keys still reach the key state for
// the window's shortcuts, but none goes to the host.
TEST_F(SessionInput, AnOpenPanelHoldsKeysBackButNotShortcuts) {
    start_session();
    welcome({"hostKeys"});
    frame();
    host_receives();
    session()->overlays.displays_open = true;
    type(KeyName::A);
    frame();
    EXPECT_TRUE(keys_of(host_receives()).empty());
    type(KeyName::S, Modifiers{.ctrl = true, .alt = true});
    input_.modifiers = {};
    frame();
    EXPECT_TRUE(session()->overlays.stats_shown);
    EXPECT_TRUE(keys_of(host_receives()).empty());
}

// A paste at the host brings the text copied here before the session began.
TEST_F(SessionInput, CtrlVOffersTheClipboardFirst) {
    clipboard_->copy("copied before");
    start_session();
    welcome({"hostKeys", "clipboard"});
    frame();
    ASSERT_TRUE(session()->clipboard_pending);
    host_receives();
    type(KeyName::V, Modifiers{.ctrl = true});
    input_.modifiers = {};
    frame();
    const auto received = host_receives();
    ASSERT_EQ(received.controls.size(), 5u);
    EXPECT_EQ(std::get<KeyEvent>(received.controls[0]), (KeyEvent{224, true, 2}));
    EXPECT_EQ(std::get<protocol::ClipboardContent>(received.controls[1]).text, "copied before");
    EXPECT_EQ(std::get<KeyEvent>(received.controls[2]), (KeyEvent{25, true, 2}));
    type(KeyName::V, Modifiers{.ctrl = true});
    frame();
    EXPECT_TRUE(host_receives().all<protocol::ClipboardContent>().empty()) << "offered once";
}

}  // namespace
}  // namespace corvane::client::testing
