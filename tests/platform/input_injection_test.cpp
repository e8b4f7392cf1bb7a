#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <limits>
#include <map>
#include <thread>

#include "corvane/platform/input_injection.hpp"
#include "linux/input_injection_linux.hpp"
#include "linux/scan_code_keys.hpp"
#include "support/scoped_environment.hpp"
#include "support/x_input_recorder.hpp"
#include "support/x_text_reader.hpp"
#include "support/xvfb.hpp"

#include <X11/keysym.h>

namespace corvane::platform {
namespace {

using test::XInputRecorder;
using Kind = XInputRecorder::Event::Kind;

constexpr std::uint32_t kScanCode = KeyboardInput::kScanCode;
constexpr std::uint32_t kExtended = KeyboardInput::kExtendedKey;
constexpr std::uint32_t kKeyUp = KeyboardInput::kKeyUp;
constexpr std::uint32_t kUnicode = KeyboardInput::kUnicode;

// An X server of the test's own, a recorder on it and the system's input pointed at it.
struct XInput {
    std::unique_ptr<test::Xvfb> server;
    std::unique_ptr<XInputRecorder> recorder;
    std::unique_ptr<InputInjection> input;
    test::ScopedEnvironment environment;

    bool start(const test::Xvfb::Options& options, std::string& why) {
        server = test::Xvfb::start(options, why);
        if (!server) return false;
        recorder = XInputRecorder::open(server->display(), why);
        if (!recorder) return false;
        environment.set("DISPLAY", server->display());
        input = open_input_injection();
        return true;
    }

    InputSendOutcome send(std::vector<InputRecord> records) { return input->send_inputs(records); }
};

TEST(InputInjectionScanCodeKeys, EvdevCodesOfThePcKeyboard) {
    struct Case {
        std::uint16_t scan_code;
        bool extended;
        std::optional<std::uint16_t> evdev;
    };
    const Case cases[] = {
        {0x01, false, KEY_ESC},        {0x1E, false, KEY_A},         {0x2C, false, KEY_Z},
        {0x0B, false, KEY_0},          {0x1C, false, KEY_ENTER},     {0x2B, false, KEY_BACKSLASH},
        {0x29, false, KEY_GRAVE},      {0x3A, false, KEY_CAPSLOCK},  {0x44, false, KEY_F10},
        {0x57, false, KEY_F11},        {0x58, false, KEY_F12},       {0x45, false, KEY_NUMLOCK},
        {0x46, false, KEY_SCROLLLOCK}, {0x37, false, KEY_KPASTERISK}, {0x4F, false, KEY_KP1},
        {0x53, false, KEY_KPDOT},      {0x56, false, KEY_102ND},     {0x1D, false, KEY_LEFTCTRL},
        {0x2A, false, KEY_LEFTSHIFT},  {0x36, false, KEY_RIGHTSHIFT}, {0x38, false, KEY_LEFTALT},
        {0x64, false, KEY_F13},        {0x6E, false, KEY_F23},       {0x76, false, KEY_F24},
        {0x1C, true, KEY_KPENTER},     {0x1D, true, KEY_RIGHTCTRL},  {0x35, true, KEY_KPSLASH},
        {0x37, true, KEY_SYSRQ},       {0x38, true, KEY_RIGHTALT},   {0x47, true, KEY_HOME},
        {0x48, true, KEY_UP},          {0x49, true, KEY_PAGEUP},     {0x4B, true, KEY_LEFT},
        {0x4D, true, KEY_RIGHT},       {0x4F, true, KEY_END},        {0x50, true, KEY_DOWN},
        {0x51, true, KEY_PAGEDOWN},    {0x52, true, KEY_INSERT},     {0x53, true, KEY_DELETE},
        {0x5B, true, KEY_LEFTMETA},    {0x5C, true, KEY_RIGHTMETA},  {0x5D, true, KEY_COMPOSE},
        {0x70, false, KEY_KATAKANAHIRAGANA}, {0x73, false, KEY_RO},  {0x79, false, KEY_HENKAN},
        {0x7B, false, KEY_MUHENKAN},   {0x7D, false, KEY_YEN},
        {0x00, false, std::nullopt},   {0x59, false, std::nullopt},  {0x1E, true, std::nullopt},
        {0x5B, false, std::nullopt},   {0xE0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evdev_code(c.scan_code, c.extended), c.evdev) << std::hex << c.scan_code << " " << c.extended;
    }
}

TEST(InputInjectionX11, ScanCodesArriveAsTheirKeys) {
    XInput x;
    std::string why;
    if (!x.start({}, why)) GTEST_SKIP() << why;
    struct Case {
        std::uint16_t scan_code;
        bool extended;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {0x1E, false, XK_a},       {0x02, false, XK_1},         {0x1C, false, XK_Return},
        {0x0F, false, XK_Tab},     {0x2A, false, XK_Shift_L},   {0x1D, false, XK_Control_L},
        {0x1D, true, XK_Control_R}, {0x38, false, XK_Alt_L},     {0x5B, true, XK_Super_L},
        {0x4B, true, XK_Left},     {0x53, true, XK_Delete},     {0x1C, true, XK_KP_Enter},
        {0x58, false, XK_F12},     {0x35, true, XK_KP_Divide},  {0x47, true, XK_Home},
    };
    for (const auto& c : cases) {
        const auto flags = kScanCode | (c.extended ? kExtended : 0);
        const auto sent = x.send({KeyboardInput{.scan_code = c.scan_code, .flags = flags},
                                  KeyboardInput{.scan_code = c.scan_code, .flags = flags | kKeyUp}});
        EXPECT_EQ(sent.taken, 2u);
        const auto events = x.recorder->take();
        ASSERT_EQ(events.size(), 2u) << std::hex << c.scan_code;
        EXPECT_EQ(events[0].kind, Kind::KeyDown);
        EXPECT_EQ(events[1].kind, Kind::KeyUp);
        EXPECT_EQ(events[0].detail, events[1].detail);
        EXPECT_EQ(x.recorder->keysym_of(events[0].detail), c.keysym) << std::hex << c.scan_code;
    }
    EXPECT_TRUE(x.recorder->keys_down().empty());
}

TEST(InputInjectionX11, UnicodeUnitsTypeTheirCharacters) {
    XInput x;
    std::string why;
    if (!x.start({}, why)) GTEST_SKIP() << why;
    // a, é, then U+1F600 as its two surrogates, then a again (its key is reused).
    std::vector<InputRecord> records;
    for (const std::uint16_t unit : {0x61, 0xE9, 0xD83D, 0xDE00, 0x61}) {
        records.push_back(KeyboardInput{.scan_code = unit, .flags = kUnicode});
        records.push_back(KeyboardInput{.scan_code = unit, .flags = kUnicode | kKeyUp});
    }
    EXPECT_EQ(x.send(records).taken, records.size());
    const auto events = x.recorder->take();
    ASSERT_EQ(events.size(), 8u);
    const std::uint32_t expected[] = {XK_a, XK_eacute, 0x0101F600, XK_a};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[2 * i].kind, Kind::KeyDown);
        EXPECT_EQ(events[2 * i + 1].kind, Kind::KeyUp);
        EXPECT_EQ(events[2 * i].detail, events[2 * i + 1].detail);
        EXPECT_EQ(x.recorder->keysym_of(events[2 * i].detail), expected[i]) << i;
    }
    EXPECT_EQ(events[0].detail, events[6].detail);
    EXPECT_TRUE(x.recorder->keys_down().empty());
}

// Text as a program reads it: through its own keymap, which it refreshes only when the server's
// MappingNotify reaches it.
struct XTyping {
    std::unique_ptr<test::Xvfb> server;
    std::unique_ptr<test::XTextReader> reader;
    std::unique_ptr<InputInjection> input;
    test::ScopedEnvironment environment;

    // With `spare`, the server's keymap leaves only that many keycodes empty.
    bool start(std::string& why, std::optional<std::size_t> spare = std::nullopt) {
        server = test::Xvfb::start({}, why);
        if (!server) return false;
        reader = test::XTextReader::open(server->display(), why);
        if (!reader) return false;
        if (spare) reader->leave_empty_keycodes(*spare);
        environment.set("DISPLAY", server->display());
        // Ample time for the reading thread, on a machine as busy as a test run's.
        input = open_x11_input_injection(std::chrono::seconds(1));
        return true;
    }

    // Types the text's characters (all in the BMP) as one batch of Unicode records.
    void type(std::u16string_view text) {
        std::vector<InputRecord> records;
        for (const char16_t unit : text) {
            records.push_back(KeyboardInput{.scan_code = unit, .flags = kUnicode});
            records.push_back(KeyboardInput{.scan_code = unit, .flags = kUnicode | kKeyUp});
        }
        EXPECT_EQ(input->send_inputs(records).taken, records.size());
    }
};

TEST(InputInjectionX11, TypedTextReachesAProgramThatReadsThroughItsOwnKeymap) {
    XTyping x;
    std::string why;
    if (!x.start(why)) GTEST_SKIP() << why;
    x.type(u"hello world");
    EXPECT_EQ(x.reader->take_text(), "hello world");
    // Another message with characters of its own, and some of the first one's.
    x.type(u"Quick, fox!");
    EXPECT_EQ(x.reader->take_text(), "Quick, fox!");
}

// Reads text on a thread of its own as the events come, as a program's event loop does, while
// `typing` runs.
std::string read_while(test::XTextReader& reader, const std::function<void()>& typing) {
    std::string typed;
    std::atomic<bool> done = false;
    std::thread reading([&] {
        while (!done.load()) {
            reader.read_now();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        typed = reader.take_text();
    });
    typing();
    done.store(true);
    reading.join();
    return typed;
}

TEST(InputInjectionX11, TextNeedingMoreKeycodesThanAreSpareReachesAProgramThatReadsAsItComes) {
    // Four spare keycodes for the eight characters of "hello world": some must be lent twice,
    // and only once the program has read what was typed on them.
    XTyping x;
    std::string why;
    if (!x.start(why, 4)) GTEST_SKIP() << why;
    EXPECT_EQ(read_while(*x.reader, [&] { x.type(u"hello world"); }), "hello world");
}

TEST(InputInjectionX11, TextWithMoreCharactersThanSpareKeysReachesAProgramThatReadsAsItComes) {
    XTyping x;
    std::string why;
    if (!x.start(why)) GTEST_SKIP() << why;
    // Far more different characters than the server has spare keycodes: some must be lent
    // twice, and only after a program reading as events come in has read the first press.
    const std::u16string text = u"The five boxing wizards jump quickly; 0123456789 ABCDEFGHIJ";
    const auto typed = read_while(*x.reader, [&] {
        for (std::size_t at = 0; at < text.size(); at += 32) x.type(std::u16string_view(text).substr(at, 32));
    });
    EXPECT_EQ(typed, "The five boxing wizards jump quickly; 0123456789 ABCDEFGHIJ");
}

TEST(InputInjectionX11, ButtonsAndTheWheelInNotches) {
    XInput x;
    std::string why;
    if (!x.start({}, why)) GTEST_SKIP() << why;
    using M = MouseInput;
    x.send({M{.flags = M::kLeftDown}, M{.flags = M::kLeftUp}, M{.flags = M::kRightDown | M::kRightUp},
            M{.flags = M::kMiddleDown}, M{.flags = M::kMiddleUp}, M{.mouse_data = M::kXButton1, .flags = M::kXDown},
            M{.mouse_data = M::kXButton1, .flags = M::kXUp}, M{.mouse_data = M::kXButton2, .flags = M::kXDown | M::kXUp}});
    std::vector<std::pair<Kind, unsigned>> seen;
    for (const auto& event : x.recorder->take()) seen.emplace_back(event.kind, event.detail);
    const std::vector<std::pair<Kind, unsigned>> buttons{
        {Kind::ButtonDown, 1}, {Kind::ButtonUp, 1}, {Kind::ButtonDown, 3}, {Kind::ButtonUp, 3},
        {Kind::ButtonDown, 2}, {Kind::ButtonUp, 2}, {Kind::ButtonDown, 8}, {Kind::ButtonUp, 8},
        {Kind::ButtonDown, 9}, {Kind::ButtonUp, 9}};
    EXPECT_EQ(seen, buttons);

    // Half notches wait for their other half; a turn back spends what is left over first.
    struct Step {
        std::uint32_t flags;
        std::int32_t amount;
        std::vector<unsigned> buttons;  // each pressed and released
    };
    const Step steps[] = {
        {M::kWheel, 60, {}},          {M::kWheel, 60, {4}},       {M::kWheel, -300, {5, 5}},
        {M::kWheel, -60, {5}},        {M::kWheel, 10, {}},        {M::kHorizontalWheel, 120, {7}},
        {M::kHorizontalWheel, -250, {6, 6}}, {M::kHorizontalWheel, 10, {}}, {M::kHorizontalWheel, 120, {7}},
    };
    for (const auto& step : steps) {
        x.send({M{.mouse_data = step.amount, .flags = step.flags}});
        std::vector<unsigned> pressed;
        for (const auto& event : x.recorder->take()) {
            if (event.kind == Kind::ButtonDown) pressed.push_back(event.detail);
        }
        EXPECT_EQ(pressed, step.buttons) << step.amount;
    }
    EXPECT_EQ(x.recorder->button_mask(), 0u);
}

TEST(InputInjectionX11, AHugeWheelTurnIsCutToAFewScreensWorth) {
    XInput x;
    std::string why;
    if (!x.start({}, why)) GTEST_SKIP() << why;
    using M = MouseInput;
    const auto presses = [&x] {
        std::map<unsigned, std::size_t> counted;
        for (const auto& event : x.recorder->take()) {
            if (event.kind == Kind::ButtonDown) ++counted[event.detail];
        }
        return counted;
    };
    constexpr auto kTop = std::numeric_limits<std::int32_t>::max();
    constexpr auto kBottom = std::numeric_limits<std::int32_t>::min();
    // Twice the largest turn: the rest of the first adds to the second without overflowing.
    x.send({M{.mouse_data = kTop, .flags = M::kWheel}, M{.mouse_data = kTop, .flags = M::kWheel}});
    EXPECT_EQ(presses(), (std::map<unsigned, std::size_t>{{4, 200}}));
    x.send({M{.mouse_data = kBottom, .flags = M::kHorizontalWheel}, M{.mouse_data = kBottom, .flags = M::kHorizontalWheel}});
    EXPECT_EQ(presses(), (std::map<unsigned, std::size_t>{{6, 200}}));
    // A whole notch of what was left over by the cut turns stays left over; a small turn works as ever.
    x.send({M{.mouse_data = 240, .flags = M::kWheel}});
    EXPECT_EQ(presses(), (std::map<unsigned, std::size_t>{{4, 2}}));
    EXPECT_EQ(x.recorder->button_mask(), 0u);
}

TEST(InputInjectionX11, AbsoluteMovesSpanTheRandrMonitors) {
    XInput x;
    std::string why;
    if (!x.start({.width = 2100, .height = 900}, why)) GTEST_SKIP() << why;
    ASSERT_TRUE(x.server->set_monitor("LEFT", "1280/340x720/190+100+50", why)) << why;
    ASSERT_TRUE(x.server->set_monitor("RIGHT", "640/170x480/130+1380+50", why)) << why;
    EXPECT_EQ(x.input->virtual_screen(), (VirtualScreen{100, 50, 1920, 720}));

    using M = MouseInput;
    const auto flags = M::kMove | M::kAbsolute | M::kVirtualDesk;
    struct Case {
        std::int32_t dx, dy;
        XInputRecorder::Point at;
    };
    // x = 100 + round(dx * 1919 / 65535), y = 50 + round(dy * 719 / 65535).
    const Case cases[] = {
        {0, 0, {100, 50}}, {65535, 65535, {2019, 769}}, {32768, 32768, {1060, 410}}, {43706, 100, {1380, 51}},
    };
    for (const auto& c : cases) {
        x.send({M{.dx = c.dx, .dy = c.dy, .flags = flags}});
        EXPECT_EQ(x.recorder->pointer(), c.at) << c.dx << "," << c.dy;
        ASSERT_TRUE(x.input->cursor_position());
        EXPECT_EQ(*x.input->cursor_position(), (ScreenPoint{c.at.x, c.at.y}));
    }

    // Relative moves below the acceleration threshold go as given.
    x.send({M{.dx = 2, .dy = -1, .flags = M::kMove}});
    EXPECT_EQ(x.recorder->pointer(), (XInputRecorder::Point{1382, 50}));
}

// The desktop's X server restarts: input goes to the new one, whichever thread sends it (Xlib
// waits for ever on a thread other than the one that saw the old server go, and the host sends
// from its injector thread and reads the pointer from others), and typed text finds keycodes to
// lend there too.
TEST(InputInjectionX11, AServerThatRestartsIsInjectedIntoAgain) {
    XInput x;
    std::string why;
    if (!x.start({}, why)) GTEST_SKIP() << why;
    const std::vector<InputRecord> key_a{KeyboardInput{.scan_code = 0x1E, .flags = kScanCode},
                                         KeyboardInput{.scan_code = 0x1E, .flags = kScanCode | kKeyUp}};
    ASSERT_EQ(x.send(key_a).taken, 2u);
    x.recorder.reset();
    x.server->kill_server();
    std::thread([&] { EXPECT_EQ(x.send(key_a).taken, 0u) << "a server that went away takes nothing"; }).join();
    std::thread([&] { EXPECT_FALSE(x.input->cursor_position()); }).join();

    ASSERT_TRUE(x.server->restart_server(why)) << why;
    x.recorder = XInputRecorder::open(x.server->display(), why);
    ASSERT_TRUE(x.recorder) << why;
    std::thread([&] { EXPECT_EQ(x.send(key_a).taken, 2u); }).join();
    const auto events = x.recorder->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(x.recorder->keysym_of(events[0].detail), static_cast<std::uint32_t>(XK_a));
    EXPECT_EQ(x.send({KeyboardInput{.scan_code = 0x00E9, .flags = kUnicode},
                      KeyboardInput{.scan_code = 0x00E9, .flags = kUnicode | kKeyUp}})
                  .taken,
              2u);
    const auto typed = x.recorder->take();
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(x.recorder->keysym_of(typed[0].detail), static_cast<std::uint32_t>(XK_eacute));
    x.recorder->warp_pointer(40, 30);
    std::thread([&] { EXPECT_EQ(x.input->cursor_position(), (ScreenPoint{40, 30})); }).join();
}

// The server restarts with nothing sent in between: the first batch after it, and the first
// reading of the pointer, are not lost on the old server's dead connection.
TEST(InputInjectionX11, TheFirstInputAfterAnUnnoticedRestartArrives) {
    XInput x;
    std::string why;
    if (!x.start({}, why)) GTEST_SKIP() << why;
    const std::vector<InputRecord> key_a{KeyboardInput{.scan_code = 0x1E, .flags = kScanCode},
                                         KeyboardInput{.scan_code = 0x1E, .flags = kScanCode | kKeyUp}};
    ASSERT_EQ(x.send(key_a).taken, 2u);
    const auto restart = [&] {
        x.recorder.reset();
        x.server->kill_server();
        ASSERT_TRUE(x.server->restart_server(why)) << why;
        x.recorder = XInputRecorder::open(x.server->display(), why);
        ASSERT_TRUE(x.recorder) << why;
    };
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(x.send(key_a).taken, 2u);
    EXPECT_EQ(x.recorder->take().size(), 2u);

    ASSERT_NO_FATAL_FAILURE(restart());
    x.recorder->warp_pointer(40, 30);
    EXPECT_EQ(x.input->cursor_position(), (ScreenPoint{40, 30}));
}

TEST(InputInjectionX11, WithoutAnXServerNothingIsTaken) {
    test::ScopedEnvironment environment;
    environment.unset("DISPLAY");
    const auto input = open_input_injection();
    const std::vector<InputRecord> records{MouseInput{.flags = MouseInput::kLeftDown}};
    const auto outcome = input->send_inputs(records);
    EXPECT_EQ(outcome.taken, 0u);
    EXPECT_NE(outcome.error, 0u);
    EXPECT_FALSE(input->cursor_position());
    EXPECT_FALSE(input->cursor_clip());
}

}  // namespace
}  // namespace corvane::platform
