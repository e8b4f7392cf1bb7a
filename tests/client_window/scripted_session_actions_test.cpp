// The scripted actions that need a session, on the window's state with a real client session and
// a clock the test moves: key presses and their releases, the panels, zoom, HDR, putting the
// window away and taking it up again.
#include <gtest/gtest.h>

#include "client_window/session_fixture.hpp"
#include "support/simulated_corner_desktop.hpp"
#include "window/corner_mode.hpp"

namespace corvane::client::testing {
namespace {

using namespace std::chrono_literals;
using protocol::KeyEvent;

// Runs scripted options against a real client session in simulated time. `start()` has to come
// first in a test; each `frame_at()` then sets the clock and runs one frame, after which the test
// reads the window's state or takes what the host got. Monitors, placement and clock are one
// shared desktop.
class ScriptedSessionActions : public SessionTest {
protected:
    // The session with the host's welcome, on a clock that stands at the window's start until the
    // test moves it.
    void start(std::vector<std::string> words, std::vector<std::string> features = {"hostKeys"}) {
        words.insert(words.begin(), {"--host", "Den"});
        start_session(std::move(words));
        desktop_->start_at(app().started_at);
        desktop_->set_monitors({test::simulated_monitor("ONLY", 0, 0, 1920, 1080)});
        desktop_->set_window({.normal = {100, 100, 1280, 720}});
        app().corner_desktop = CornerDesktop{
            .monitors = desktop_,
            .placement = desktop_,
            .clock = [desktop = desktop_] { return desktop->now(); },
            .system_opened = true,
        };
        welcome(std::move(features));
        // Takes and drops what the client sent while connecting, so that a test's first look at
        // the host's messages holds only what its own frames caused.
        host_receives();
    }
    // Moves the clock to `seconds` after the window's start and runs a frame.
    void frame_at(double seconds) {
        // The time counts from the start, not from the last frame: 0.9 and then 1.0 moves on by
        // 0.1 s. The cast is needed because floating-point seconds do not convert to the clock's
        // whole ticks by themselves.
        desktop_->start_at(app().started_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(seconds)));
        frame();
    }

    std::shared_ptr<test::SimulatedCornerDesktop> desktop_ =
        std::make_shared<test::SimulatedCornerDesktop>(std::chrono::steady_clock::now());
};

TEST_F(ScriptedSessionActions, PressesGoInOrderAndTheirReleasesAtOnceInTheReverseOrder) {
    start({"--press-after", "1", "--press", "E0+2B"});
    frame_at(0.9);
    EXPECT_TRUE(host_receives().all<KeyEvent>().empty());
    frame_at(1.0);
    // The words are hexadecimal usages: E0 is 224 and 2B is 43. The last number is the modifier
    // state after the event, so Ctrl's own press already carries 2 and its release 0.
    const std::vector<KeyEvent> ctrl_tab = {{224, true, 2}, {43, true, 2}, {43, false, 2}, {224, false, 0}};
    EXPECT_EQ(host_receives().all<KeyEvent>(), ctrl_tab);
    frame_at(5.0);
    EXPECT_TRUE(host_receives().all<KeyEvent>().empty()) << "once";
}

TEST_F(ScriptedSessionActions, PressForHoldsTheKeysThatLongBeforeTheReleases) {
    start({"--press-after", "1", "--press", "E0+2B", "--press-for", "0.5"});
    frame_at(1.0);
    const std::vector<KeyEvent> downs = {{224, true, 2}, {43, true, 2}};
    EXPECT_EQ(host_receives().all<KeyEvent>(), downs);
    frame_at(1.4);
    EXPECT_TRUE(host_receives().all<KeyEvent>().empty());
    // The hold counts from the press: 1.0 + 0.5 makes the releases due at 1.5, so the frame at 1.4
    // sent nothing.
    frame_at(1.5);
    const std::vector<KeyEvent> ups = {{43, false, 2}, {224, false, 0}};
    EXPECT_EQ(host_receives().all<KeyEvent>(), ups);
    EXPECT_FALSE(app().press_held);
}

TEST_F(ScriptedSessionActions, ThePanelsOpenOnceAtTheirTimes) {
    start({"--open-menu-after", "1", "--open-tray-after", "2", "--show-quality-after", "3"});
    frame_at(0.5);
    EXPECT_FALSE(session()->overlays.menu_open);
    frame_at(1);
    EXPECT_TRUE(session()->overlays.menu_open);
    // Closed by hand, so that an action that ran again on a later frame would show itself by
    // opening the menu.
    session()->overlays.menu_open = false;
    // This frame jumps over 2, so the actions due at 2 and at 3 both run in it: an action is due
    // once its time is reached or passed.
    frame_at(3);
    EXPECT_FALSE(session()->overlays.menu_open) << "a one-shot action does not come back";
    EXPECT_TRUE(session()->overlays.displays_open);
    EXPECT_TRUE(session()->overlays.quality_open);
}

TEST_F(ScriptedSessionActions, ZoomZoomsAboutTheMiddleOnAHostThatSendsPartOfItsDisplay) {
    start({"--zoom-after", "1", "--zoom", "2"}, {"hostKeys", "region"});
    frame_at(1);
    // 1.5625 is 1.25 × 1.25, so the option's 2 is not a factor of two. The part in view is 1 /
    // 1.5625 = 0.64 of the display wide, and 0.18 + 0.32 = 0.5 keeps its middle.
    EXPECT_DOUBLE_EQ(session()->view.zoom, 1.5625);
    EXPECT_DOUBLE_EQ(session()->view.x + 0.5 / session()->view.zoom, 0.5) << "the middle stays in the middle";
}

TEST_F(ScriptedSessionActions, ZoomOnAHostWithoutPartsOfItsDisplaySaysSo) {
    start({"--zoom-after", "1", "--zoom", "2"});
    frame_at(1);
    EXPECT_DOUBLE_EQ(session()->view.zoom, 1.0);
    ASSERT_TRUE(session()->notice);
    EXPECT_EQ(session()->notice->text, "This host cannot send part of its display.");
}

TEST_F(ScriptedSessionActions, HdrOffTurnsHdrOffWheneverItIsOn) {
    start({"--hdr-off-after", "1"});
    session()->choices.hdr = true;
    frame_at(1);
    EXPECT_FALSE(session()->choices.hdr);
    EXPECT_EQ(host_receives().all<protocol::Hdr>(), std::vector<protocol::Hdr>{{false}});
    // Switched on again behind the action's back: unlike the panels, this action keeps working on
    // every later frame that finds HDR on, and each time sends one more message.
    session()->choices.hdr = true;
    frame_at(2);
    EXPECT_EQ(host_receives().all<protocol::Hdr>(), std::vector<protocol::Hdr>{{false}}) << "again";
}

// A resume before the window is put away waits for it: the flag is set only when it runs.
TEST_F(ScriptedSessionActions, CloseAfterPutsTheWindowAwayAndResumeAfterTakesItUp) {
    start({"--resume-after", "0.5", "--close-after", "1"});
    frame_at(0.5);
    EXPECT_FALSE(app().resume_done);
    frame_at(1.0);
    ASSERT_TRUE(app().put_away);
    EXPECT_FALSE(app().resume_done) << "the request still waits";
    frame_at(1.2);
    // The place follows from the 1920x1080 monitor: 1580 + 320 and 880 + 180 each stop 20 short of
    // its edges. The size is a quarter of the window's 1280x720 each way.
    EXPECT_EQ(desktop_->calls(), std::vector<std::string>{"corner 1580,880 320x180"});
    frame_at(1.3);
    EXPECT_FALSE(app().put_away);
    EXPECT_TRUE(app().resume_done);
    EXPECT_EQ(desktop_->calls().back(), "restore 100,100 1280x720");
}

TEST_F(ScriptedSessionActions, ExitAfterSaysGoodbyeAndClosesTheWindow) {
    start({"--exit-after", "2"});
    frame_at(2);
    EXPECT_TRUE(session()->ended);
    EXPECT_TRUE(app().closing);
    EXPECT_TRUE(host_.has_command("close"));
}

}  // namespace
}  // namespace corvane::client::testing
