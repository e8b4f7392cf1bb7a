#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/window_rules.hpp"
#include "linux/top_level_windows_linux.hpp"
#include "support/log_capture.hpp"
#include "support/window_desktop.hpp"

#include <X11/keysym.h>

// The window rules on a real desktop: Xvfb with three monitors, openbox, and programs of ours;
// a window of class "TaskSwitcherWnd" stands for the task switcher X has no counterpart of.
namespace corvane::host {
namespace {

using platform::ScreenRect;
using platform::WindowHandle;

const ScreenRect kLeftScreen{0, 0, 1280, 720};
const ScreenRect kMiddle{1280, 0, 2560, 720};
const ScreenRect kRightScreen{2560, 0, 3840, 1080};

class WindowRulesDesktop : public test::WindowDesktopFixture {
protected:
    void SetUp() override {
        WindowDesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        carve_three();
        // Bounds a loaded machine keeps within; the waits end as soon as they can.
        windows_ = platform::x11_top_level_windows({}, {.ping_wait = std::chrono::seconds(10),
                                                        .manager_wait = std::chrono::seconds(10)});
    }

    // The window manager gives the keyboard when asked: typing Alt is never needed here.
    SubmitKeys no_keys() {
        return [this](std::vector<platform::InputRecord>) { ++typed_; };
    }

    std::ptrdiff_t place_of(WindowHandle window) {
        const auto all = windows_->list();
        return std::find(all.begin(), all.end(), window) - all.begin();
    }

    // Lines of the log that begin with `start`.
    std::size_t logged(std::string_view start) const {
        const auto lines = log_.targeted_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
    }

    std::shared_ptr<platform::TopLevelWindows> windows_;
    test::LogCapture log_;
    int typed_ = 0;
};

TEST_F(WindowRulesDesktop, TheKeyboardFollowsTheMonitorLookedAt) {
    // The window to have the keyboard first opens last: openbox can still be handing the
    // keyboard to the window it mapped before when asked for another, and the last one mapped is
    // the one it gives it to.
    auto middle = open_window({.title = "Middle", .x = 1400, .y = 100});
    auto palette = open_window({.title = "Palette", .x = 2700, .y = 100, .tool = true});
    auto left = open_window({.title = "Left", .x = 100, .y = 100});
    const WindowHandle left_window{left->handle()};
    const WindowHandle middle_window{middle->handle()};
    ASSERT_TRUE(windows_->set_foreground(left_window));
    EXPECT_EQ(front_window(*windows_), (FrontWindow{left_window, kLeftScreen}));

    keyboard_follows_front_window(*windows_, kMiddle, no_keys());
    EXPECT_EQ(windows_->foreground(), middle_window);
    EXPECT_EQ(place_of(middle_window), 0);
    EXPECT_EQ(front_window(*windows_), (FrontWindow{middle_window, kMiddle}));

    keyboard_follows_front_window(*windows_, kRightScreen, no_keys());
    EXPECT_EQ(windows_->foreground(), middle_window) << "a utility window does not take the keyboard";

    ASSERT_TRUE(windows_->minimize(left_window));
    keyboard_follows_front_window(*windows_, kLeftScreen, no_keys());
    EXPECT_EQ(windows_->foreground(), middle_window) << "a minimised window does not take it either";
    EXPECT_EQ(typed_, 0);
    EXPECT_EQ(logged("INFO corvane::toplevel: windows: the keyboard goes to window"), 1u);
}

TEST_F(WindowRulesDesktop, AFullScreenWindowKeepsTheKeyboard) {
    // As above, the window to keep the keyboard opens last.
    auto middle = open_window({.title = "Middle", .x = 1400, .y = 100});
    auto video = open_window({.title = "Video", .x = 0, .y = 0, .width = 1280, .height = 720});
    const WindowHandle video_window{video->handle()};
    ASSERT_TRUE(windows_->set_foreground(video_window));

    keyboard_follows_front_window(*windows_, kMiddle, no_keys());
    EXPECT_EQ(windows_->foreground(), video_window);
    EXPECT_EQ(place_of(video_window), 0);
    EXPECT_EQ(1u, logged("INFO corvane::toplevel: windows: the window in front fills its monitor; the keyboard stays "
                         "with it"));
}

TEST_F(WindowRulesDesktop, BringingForwardRestoresAMinimisedWindow) {
    auto notes = open_window({.title = "Notes", .x = 1400, .y = 100});
    auto other = open_window({.title = "Other", .x = 100, .y = 100});
    const WindowHandle window{notes->handle()};
    ASSERT_TRUE(windows_->set_foreground(WindowHandle{other->handle()}));
    ASSERT_TRUE(windows_->minimize(window));
    EXPECT_EQ(front_window(*windows_), (FrontWindow{WindowHandle{other->handle()}, kLeftScreen}));

    EXPECT_EQ(bring_window_to_front(*windows_, window, no_keys()), kMiddle);
    EXPECT_FALSE(windows_->minimized(window));
    EXPECT_EQ(windows_->foreground(), window);
    EXPECT_EQ(place_of(window), 0);
    EXPECT_EQ(bring_window_to_front(*windows_, WindowHandle{0x7FFFFFF}, no_keys()), std::nullopt);
    EXPECT_EQ(typed_, 0);
}

TEST_F(WindowRulesDesktop, TheTaskSwitcherIsCentredOnTheMonitorLookedAtWhileAltIsHeld) {
    auto switcher = open_window(
        {.title = "Switch", .x = 200, .y = 300, .width = 801, .height = 201, .class_name = "TaskSwitcherWnd"});
    const WindowHandle window{switcher->handle()};
    ASSERT_TRUE(windows_->set_foreground(window));
    EXPECT_FALSE(move_task_switcher(*windows_, kRightScreen)) << "Alt is not held";
    EXPECT_EQ(windows_->window_rect(window), (ScreenRect{200, 300, 1001, 501}));

    test::HeldKey alt(server_->display(), XK_Alt_L);
    EXPECT_TRUE(move_task_switcher(*windows_, kRightScreen));
    // 2560 + (1280 - 801) / 2 and (1080 - 201) / 2, rounded toward zero.
    EXPECT_EQ(windows_->window_rect(window), (ScreenRect{2799, 439, 3600, 640}));
    EXPECT_EQ(windows_->foreground(), window) << "moving does not take the keyboard away";
    EXPECT_EQ(1u, logged("INFO corvane::toplevel: windows: the task switcher is brought to the monitor looked at, at "
                         "(2799, 439)"));
    EXPECT_TRUE(move_task_switcher(*windows_, kRightScreen)) << "already there";

    auto plain = open_window({.title = "Plain", .x = 100, .y = 100});
    ASSERT_TRUE(windows_->set_foreground(WindowHandle{plain->handle()}));
    EXPECT_FALSE(move_task_switcher(*windows_, kLeftScreen)) << "only the switcher is moved";
}

}  // namespace
}  // namespace corvane::host
