/*
 * Checks the rules that bring a window to the front, move the keyboard to the monitor looked at
 * and centre the task switcher, all against a fake desktop. Each test sets up windows and
 * monitors, calls a rule and compares the result with the actions the fake recorded as text, the
 * window in front, the keys typed and the log. The recorded actions add up over a test, so a
 * second call that must do nothing is checked by the list staying as it was. Windows added earlier
 * count as further in front, which makes the order of the add() calls part of each setup.
 */
#include <gtest/gtest.h>

#include <variant>

#include "desktop/window_rules.hpp"
#include "support/log_capture.hpp"
#include "support/fake_top_level_windows.hpp"

namespace corvane::host {
namespace {

using platform::KeyboardInput;
using platform::ScreenRect;
using platform::WindowHandle;

// Two monitors of 1280x720 that meet at x = 1280, so a window whose rectangle starts at 1300 is on
// the right one.
const ScreenRect kLeft{0, 0, 1280, 720};
const ScreenRect kRight{1280, 0, 2560, 720};

// The key records a rule hands to the injector, as "down 0x12" and "up 0x12".
class KeyRecorder {
public:
    // The returned function writes into this recorder, so the recorder must live as long as the
    // function is used. Functions from several calls add to the same list.
    SubmitKeys submit() {
        return [this](std::vector<platform::InputRecord> keys) {
            for (const auto& record : keys) {
                // std::get throws if the record is not a keyboard one, so a rule that sent any
                // other input would fail the test.
                const auto& key = std::get<KeyboardInput>(record);
                // Checked here because the recorded text holds only the direction and the virtual
                // key.
                EXPECT_EQ(key.scan_code, 0x38) << "the left Alt key";
                typed_.push_back(fmt::format("{} 0x{:x}", (key.flags & KeyboardInput::kKeyUp) ? "up" : "down",
                                             key.virtual_key));
            }
        };
    }
    const std::vector<std::string>& typed() const { return typed_; }

private:
    std::vector<std::string> typed_;
};

// Keeps the lines logged under this one target, in their order and with their level, so a test can
// tell a warning from an information line. The spaces and the colon in the pattern keep out
// targets that merely begin with the same name.
std::vector<std::string> toplevel_lines(const test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.targeted_lines())
        if (line.find(" corvane::toplevel: ") != std::string::npos) lines.push_back(line);
    return lines;
}

TEST(WindowRules, BringingAWindowForwardRestoresItAndItsMinimisedOwner) {
    test::FakeTopLevelWindows windows;
    windows.set_monitors({kLeft});
    windows.add({.handle = 0x20, .minimized = true});
    // The owner is minimised too, and restoring the window alone would leave it so. The expected
    // order is the window, then its owner, and only then the request for the front.
    windows.add({.handle = 0x21, .minimized = true, .owner = 0x20});
    KeyRecorder keys;
    // The result is the monitor the window is on; for a handle that does not exist, as 0x99 below,
    // it is empty.
    EXPECT_EQ(bring_window_to_front(windows, WindowHandle{0x21}, keys.submit()), kLeft);
    EXPECT_EQ(windows.actions(), (std::vector<std::string>{"restore 0x21", "restore 0x20", "foreground 0x21"}));
    EXPECT_EQ(windows.foreground(), WindowHandle{0x21});
    // The first request was granted, so no Alt key had to be typed.
    EXPECT_TRUE(keys.typed().empty());
    EXPECT_EQ(bring_window_to_front(windows, WindowHandle{0x99}, keys.submit()), std::nullopt);
}

// Each refusal of the system takes the next, stronger step; after the last the window stays
// back and a warning says so.
TEST(WindowRules, AWindowTheSystemRefusesIsForcedThenTypedForThenReported) {
    // Each press is followed by its release, so Alt is not left held down when the rule is done.
    const std::vector<std::string> alt_twice{"down 0x12", "up 0x12", "down 0x12", "up 0x12"};
    struct Case {
        // How many requests for the front in a row the fake turns down, plain and forced ones
        // alike.
        int refusals;
        std::vector<std::string> actions;
        std::vector<std::string> typed;
        bool in_front;
    };
    // With one refusal the forced request succeeds. With two, both fail, Alt is typed and the
    // third request is granted. With three, the same steps are taken as with two, since the
    // actions record requests and not their outcome; only the window in front and the warning
    // differ.
    const Case cases[] = {
        {0, {"foreground 0x2f"}, {}, true},
        {1, {"foreground 0x2f", "force foreground 0x2f"}, {}, true},
        {2, {"foreground 0x2f", "force foreground 0x2f", "foreground 0x2f"}, alt_twice, true},
        {3, {"foreground 0x2f", "force foreground 0x2f", "foreground 0x2f"}, alt_twice, false},
    };
    for (const auto& c : cases) {
        // A capture for each case, so that a warning counts only for the case that caused it.
        test::LogCapture log;
        test::FakeTopLevelWindows windows;
        windows.set_monitors({kLeft});
        windows.add({.handle = 0x10});
        windows.add({.handle = 0x2f});
        // Another window starts in front, so 0x2f can get there only through a request that is
        // granted.
        windows.set_foreground_window(0x10);
        windows.refuse_next_foregrounds(c.refusals);
        KeyRecorder keys;
        // The monitor is returned even when all requests were refused: it tells where the window
        // is, not whether it came forward.
        EXPECT_EQ(bring_window_to_front(windows, WindowHandle{0x2f}, keys.submit()), kLeft);
        EXPECT_EQ(windows.actions(), c.actions) << c.refusals << " refusals";
        EXPECT_EQ(keys.typed(), c.typed) << c.refusals << " refusals";
        EXPECT_EQ(windows.foreground() == WindowHandle{0x2f}, c.in_front) << c.refusals << " refusals";
        const auto warned = std::vector<std::string>{
            "WARN corvane::toplevel: windows: the window manager did not let window 0x2f to the front"};
        // A refusal that a later step makes good leaves no line in the log; only the last failure
        // is worth a warning.
        EXPECT_EQ(toplevel_lines(log), c.in_front ? std::vector<std::string>{} : warned) << c.refusals << " refusals";
    }
}

// Having the keyboard is not enough to be the front window: the window must also be shown, lie on
// a monitor and not be the desktop itself.
TEST(WindowRules, TheFrontWindowIsAShownWindowOnAMonitor) {
    struct Case {
        const char* what;
        test::FakeTopLevelWindows::Window window;
        bool front;
    };
    // The minimised and the hidden window have the same rectangle as the plain one, so only their
    // state rules them out. The two desktop windows do lie on the monitors, so it is their class
    // that does.
    const Case cases[] = {
        {"a plain window", {.handle = 5, .rect = {1300, 10, 1400, 100}}, true},
        {"a minimised window", {.handle = 5, .minimized = true, .rect = {1300, 10, 1400, 100}}, false},
        {"a hidden window", {.handle = 5, .visible = false, .rect = {1300, 10, 1400, 100}}, false},
        {"the desktop", {.handle = 5, .class_name = "Progman", .rect = {0, 0, 2560, 720}}, false},
        {"the desktop's worker", {.handle = 5, .class_name = "WorkerW", .rect = {0, 0, 2560, 720}}, false},
        {"a window on no monitor", {.handle = 5, .rect = {9000, 9000, 9100, 9100}}, false},
    };
    for (const auto& c : cases) {
        test::FakeTopLevelWindows windows;
        windows.set_monitors({kLeft, kRight});
        windows.add(c.window);
        windows.set_foreground_window(5);
        const auto front = front_window(windows);
        EXPECT_EQ(front.has_value(), c.front) << c.what;
        // The value is read only when there is one and one was expected; a mismatch has already
        // been reported by the check above.
        if (front && c.front) {
            EXPECT_EQ(*front, (FrontWindow{WindowHandle{5}, kRight})) << c.what;
        }
    }
    // A desktop without windows or monitors gives an empty result as well.
    test::FakeTopLevelWindows none;
    EXPECT_EQ(front_window(none), std::nullopt) << "no window has the keyboard";
}

// A desktop of two monitors: a window in front on the left one, program windows and a taskbar
// on the right one.
class WindowRulesKeyboardFollows : public ::testing::Test {
protected:
    void SetUp() override { windows_.set_monitors({kLeft, kRight}); }

    test::LogCapture log_;
    test::FakeTopLevelWindows windows_;
    KeyRecorder keys_;
};

TEST_F(WindowRulesKeyboardFollows, TheKeyboardGoesToTheFrontProgramWindowOnTheMonitorLookedAt) {
    // The window in front covers only part of its monitor, so it has no claim to keep the
    // keyboard.
    windows_.add({.handle = 0x10, .rect = {100, 100, 500, 400}});
    // On the right monitor the tool window and the minimised one are passed over although they
    // come first. Of the two that remain, 0x22 is in front of 0x23 and is chosen.
    windows_.add({.handle = 0x20, .style = {.tool_window = true}, .rect = {1300, 0, 1400, 100}});
    windows_.add({.handle = 0x21, .minimized = true, .rect = {1300, 0, 1400, 100}});
    windows_.add({.handle = 0x22, .rect = {1400, 0, 1500, 100}});
    windows_.add({.handle = 0x23, .rect = {1500, 0, 1600, 100}});
    windows_.add({.handle = 0x24, .class_name = "Shell_TrayWnd", .rect = {1280, 680, 2560, 720}});
    windows_.set_foreground_window(0x10);

    keyboard_follows_front_window(windows_, kRight, keys_.submit());
    EXPECT_EQ(windows_.foreground(), WindowHandle{0x22});
    EXPECT_EQ(toplevel_lines(log_), (std::vector<std::string>{
                                        "INFO corvane::toplevel: windows: the keyboard goes to window 0x22, on the "
                                        "monitor looked at"}));

    // The window in front is now on the monitor looked at, so the rule leaves it alone and the one
    // recorded action stays the only one.
    keyboard_follows_front_window(windows_, kRight, keys_.submit());
    EXPECT_EQ(windows_.actions(), (std::vector<std::string>{"foreground 0x22"})) << "the keyboard is already there";
}

// A taskbar is a tool window, never one of the program windows; it is found by its class.
TEST_F(WindowRulesKeyboardFollows, OnAMonitorWithoutProgramWindowsTheKeyboardGoesToItsTaskbar) {
    windows_.add({.handle = 0x10, .rect = {100, 100, 500, 400}});
    windows_.add({.handle = 0x22, .minimized = true, .rect = {1400, 0, 1500, 100}});
    // Each monitor has a taskbar of a different class. The rectangle decides which is taken: 0x31
    // starts at 1280, on the monitor looked at, while 0x30 is on the left one.
    windows_.add({.handle = 0x30, .class_name = "Shell_TrayWnd", .style = {.tool_window = true},
                  .rect = {0, 680, 1280, 720}});
    windows_.add({.handle = 0x31, .class_name = "Shell_SecondaryTrayWnd", .style = {.tool_window = true},
                  .rect = {1280, 680, 2560, 720}});
    windows_.set_foreground_window(0x10);
    keyboard_follows_front_window(windows_, kRight, keys_.submit());
    EXPECT_EQ(windows_.foreground(), WindowHandle{0x31}) << "the minimised window is passed over";
    // No window and no taskbar lies at 5000 to 6000, so the keyboard stays where the first call
    // put it.
    keyboard_follows_front_window(windows_, {5000, 0, 6000, 720}, keys_.submit());
    EXPECT_EQ(windows_.actions(), (std::vector<std::string>{"foreground 0x31"})) << "nothing on that monitor";
}

TEST_F(WindowRulesKeyboardFollows, AWindowFillingItsMonitorKeepsTheKeyboard) {
    // The rectangle equals that of the left monitor, which is what counts as full screen. Window
    // 0x22 is a fit target on the right, so only this rule can hold the keyboard back.
    windows_.add({.handle = 0x10, .rect = {0, 0, 1280, 720}});
    windows_.add({.handle = 0x22, .rect = {1400, 0, 1500, 100}});
    windows_.set_foreground_window(0x10);
    keyboard_follows_front_window(windows_, kRight, keys_.submit());
    EXPECT_EQ(windows_.foreground(), WindowHandle{0x10});
    EXPECT_TRUE(windows_.actions().empty());
    EXPECT_EQ(toplevel_lines(log_), (std::vector<std::string>{
                                        "INFO corvane::toplevel: windows: the window in front fills its monitor; the "
                                        "keyboard stays with it"}));

    // With a height of 719 instead of 720 the window no longer covers its monitor, and the same
    // call now moves the keyboard to 0x22.
    windows_.change(0x10, [](auto& w) { w.rect = {0, 0, 1280, 719}; });
    keyboard_follows_front_window(windows_, kRight, keys_.submit());
    EXPECT_EQ(windows_.foreground(), WindowHandle{0x22}) << "one row short of full screen";
}

TEST_F(WindowRulesKeyboardFollows, TheDesktopFillingTheMonitorsDoesNotKeepTheKeyboard) {
    windows_.add({.handle = 0x10, .class_name = "Progman", .rect = {0, 0, 2560, 720}});
    // This window is on the right monitor, and both calls look at the left one, so it is no
    // candidate in either.
    windows_.add({.handle = 0x22, .rect = {1400, 0, 1500, 100}});
    windows_.set_foreground_window(0x10);
    keyboard_follows_front_window(windows_, kLeft, keys_.submit());
    EXPECT_EQ(windows_.foreground(), WindowHandle{0x10}) << "the desktop is on the left monitor";
    // The desktop now covers just the right monitor, the bounds a full-screen window there would
    // have. The left one has neither a program window nor a taskbar, so no request is made.
    windows_.change(0x10, [](auto& w) { w.rect = {1280, 0, 2560, 720}; });
    keyboard_follows_front_window(windows_, kLeft, keys_.submit());
    EXPECT_TRUE(windows_.actions().empty()) << "nothing on the left monitor to give the keyboard to";
}

class WindowRulesTaskSwitcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The second monitor is larger, 1920x1080, and the switcher measures 801x201. The odd
        // sizes leave a half when it is centred, so the rounding shows in the result.
        windows_.set_monitors({kLeft, {1280, 0, 3200, 1080}});
        windows_.add({.handle = 0x40, .class_name = "TaskSwitcherWnd", .rect = {240, 260, 1041, 461}});
        windows_.set_foreground_window(0x40);
        // Alt is held from the start, as the rule needs it; the test of that condition releases it
        // itself.
        windows_.set_alt_held(true);
    }

    test::LogCapture log_;
    test::FakeTopLevelWindows windows_;
};

TEST_F(WindowRulesTaskSwitcher, IsCentredOnTheMonitorLookedAtWhileAltIsHeld) {
    // The centred offset counts from the monitor's own corner, so the expected left edge is 1280 +
    // 559 = 1839 and the top 0 + 439.
    const ScreenRect looked_at{1280, 0, 3200, 1080};
    EXPECT_TRUE(move_task_switcher(windows_, looked_at));
    // (1920 - 801) / 2 = 559.5 and (1080 - 201) / 2 = 439.5 round toward zero.
    EXPECT_EQ(windows_.actions(), (std::vector<std::string>{"move 0x40 to (1839, 439)"}));
    EXPECT_EQ(toplevel_lines(log_), (std::vector<std::string>{
                                        "INFO corvane::toplevel: windows: the task switcher is brought to the monitor "
                                        "looked at, at (1839, 439)"}));
    // The result is true though nothing is moved: it says that a switcher is in front with Alt
    // held, not that this call moved it.
    EXPECT_TRUE(move_task_switcher(windows_, looked_at)) << "already there";
    EXPECT_EQ(windows_.actions().size(), 1u);
}

// For positive halves, rounding down and rounding toward zero agree, so the sizes of the fixture
// cannot tell them apart. A switcher larger than the monitor gives a negative offset, where
// rounding down would place it at (-1, -1).
TEST_F(WindowRulesTaskSwitcher, TheCentringRoundsTowardZero) {
    // One pixel wider and higher than the monitor looked at: -1 / 2 is 0, not -1.
    windows_.change(0x40, [](auto& w) { w.rect = {1300, 0, 2581, 721}; });
    EXPECT_TRUE(move_task_switcher(windows_, kLeft));
    EXPECT_EQ(windows_.actions(), (std::vector<std::string>{"move 0x40 to (0, 0)"}));
}

TEST_F(WindowRulesTaskSwitcher, NeedsTheSwitcherInFrontAndAltHeld) {
    const ScreenRect looked_at{1280, 0, 3200, 1080};
    windows_.set_alt_held(false);
    EXPECT_FALSE(move_task_switcher(windows_, looked_at));
    windows_.set_alt_held(true);
    // The other class names that count as a switcher. It sits at (240, 260), one pixel off the
    // exact centre (239, 259), and still no move is recorded: a switcher already on the monitor
    // looked at is left where it is.
    for (const char* name : {"MultitaskingViewFrame", "XamlExplorerHostIslandWindow"}) {
        windows_.change(0x40, [&](auto& w) { w.class_name = name; });
        EXPECT_TRUE(move_task_switcher(windows_, kLeft)) << name << " is a switcher on the monitor looked at";
    }
    // With Alt still held, a window of another class is left alone, and so is a desktop where no
    // window is in front.
    windows_.change(0x40, [](auto& w) { w.class_name = "Notepad"; });
    EXPECT_FALSE(move_task_switcher(windows_, looked_at));
    windows_.set_foreground_window(std::nullopt);
    EXPECT_FALSE(move_task_switcher(windows_, looked_at));
    // Covers all the calls above, those that returned true included.
    EXPECT_TRUE(windows_.actions().empty());
}

TEST_F(WindowRulesTaskSwitcher, AMoveTheSystemRefusesIsLogged) {
    windows_.fail_moves("access denied");
    // A refused move still returns true, since the switcher was in front and Alt held; the reason
    // for the refusal goes into the log, as information and not as a warning.
    EXPECT_TRUE(move_task_switcher(windows_, {1280, 0, 3200, 1080}));
    EXPECT_EQ(toplevel_lines(log_), (std::vector<std::string>{
                                        "INFO corvane::toplevel: windows: the task switcher stays on its monitor: "
                                        "access denied"}));
}

}  // namespace
}  // namespace corvane::host
