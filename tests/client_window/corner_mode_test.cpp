// The corner mode on a session of the window's state, with monitors, a pointer and a window of
// the test's own on a clock the test moves: putting away, flinging across monitors, the
// remembered corner, the monitor watch, taking up and quitting.
#include <gtest/gtest.h>

#include "client_window/session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/simulated_corner_desktop.hpp"
#include "window/corner_mode.hpp"

namespace corvane::client::testing {
namespace {

using namespace std::chrono_literals;
using platform::ScreenArea;

TEST(CornerModeRules, TheWindowsSizeFollowsTheScaleAndThePicturesShape) {
    struct Case {
        const char* what;
        double scale;
        double aspect;
        std::array<double, 2> size;
    };
    const Case cases[] = {
        {"16/9 at scale 1", 1.0, 16.0 / 9.0, {320, 180}},
        {"no usable aspect falls back to 16/9", 1.0, std::nan(""), {320, 180}},
        {"an aspect of 0.1 or less too", 1.0, 0.1, {320, 180}},
        {"a tall picture keeps the long side upright", 1.0, 0.5, {160, 320}},
        {"a 4:3 picture", 1.0, 4.0 / 3.0, {320, 240}},
        {"scale 1.5", 1.5, 16.0 / 9.0, {480, 270}},
    };
    for (const Case& c : cases) EXPECT_EQ(corner_window_size(c.scale, c.aspect), c.size) << c.what;
}

TEST(CornerModeRules, TheCornerIsOnTheSideOfThePointOnEachAxis) {
    const auto monitor = test::simulated_monitor("RIGHT", 1920, 0, 2560, 1440, 1.5, 40);
    struct Case {
        std::array<double, 2> toward;
        ScreenArea rect;
    };
    // Work area 1920,0 2560x1400; window 480x270; margin 30.
    const Case cases[] = {
        {{4000, 1300}, {3970, 1100, 480, 270}},
        {{2000, 10}, {1950, 30, 480, 270}},
        {{3200, 700}, {1950, 30, 480, 270}},  // the middle itself counts as the near side
        {{3201, 701}, {3970, 1100, 480, 270}},
    };
    for (const Case& c : cases) EXPECT_EQ(corner_rect_toward(monitor, 16.0 / 9.0, c.toward), c.rect);
}

class CornerMode : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        desktop_->set_monitors({test::simulated_monitor("LEFT", 0, 0, 1920, 1080, 1.0, 40),
                                test::simulated_monitor("RIGHT", 1920, 0, 2560, 1440, 1.5)});
        desktop_->set_window({.normal = {100, 100, 1280, 720}});
    }

    // The session with the host's welcome, on the simulated desktop.
    void start(std::vector<std::string> words = {"--host", "Den"}) {
        start_session(std::move(words));
        desktop_->start_at(app().started_at);
        app().corner_desktop = CornerDesktop{
            .monitors = desktop_,
            .placement = desktop_,
            .clock = [desktop = desktop_] { return desktop->now(); },
            .system_opened = true,
        };
        welcome({"displays"});
        host_receives();
    }

    // Puts the window away by the system's close and lets the request apply.
    void put_away_by_close() {
        frame(std::nullopt, true);
        ASSERT_TRUE(app().put_away);
        desktop_->advance(120ms);
        frame();
        ASSERT_TRUE(app().put_away->applied);
    }

    // A press at x, y in the window (points; the simulated desktop's scale is 1), with the
    // pointer there.
    void press_at(float x, float y) {
        const auto window = desktop_->rect();
        desktop_->set_cursor(window.x + x, window.y + y);
        input_.pointer = std::array<float, 2>{x, y};
        input_.events.push_back(platform::input::Button{.x = x, .y = y, .pressed = true});
        desktop_->set_buttons_down(true);
    }
    void release() {
        input_.events.push_back(platform::input::Button{.pressed = false});
        desktop_->set_buttons_down(false);
    }
    // A press on the window in its corner (1580,840) with the pointer at 1700,900, one move to
    // x, y, then a rest of 60 ms before the release: a drag without speed.
    void drag_slowly_to(double x, double y) {
        press_at(120, 60);
        frame();
        desktop_->advance(20ms);
        desktop_->set_cursor(x, y);
        frame();
        desktop_->advance(60ms);
        release();
        frame();
    }

    std::shared_ptr<test::SimulatedCornerDesktop> desktop_ =
        std::make_shared<test::SimulatedCornerDesktop>(std::chrono::steady_clock::now());
};

TEST_F(CornerMode, TheSystemsCloseDuringASessionPutsTheWindowAwayInItsCorner) {
    start();
    frame(std::nullopt, true);
    EXPECT_TRUE(host_.has_command("cancel_close"));
    EXPECT_FALSE(host_.has_command("close"));
    ASSERT_TRUE(app().put_away);
    EXPECT_FALSE(app().put_away->applied) << "the request waits for the window to settle";
    EXPECT_TRUE(host_.has_command("min_inner_size 1x1"));
    const auto sent = host_receives();
    EXPECT_EQ(sent.all<protocol::VideoPaused>(), std::vector<protocol::VideoPaused>{{true}});
    ASSERT_EQ(sent.all<protocol::DisplayPreviewRequest>().size(), 1u);
    EXPECT_TRUE(sent.all<protocol::DisplayPreviewRequest>().front().enabled);

    host_.commands.clear();
    frame(std::nullopt, true);
    EXPECT_TRUE(host_.has_command("cancel_close")) << "a close while the request waits is ignored";
    desktop_->advance(119ms);
    frame();
    EXPECT_TRUE(desktop_->calls().empty());
    desktop_->advance(1ms);
    frame();
    // The work area of LEFT ends 40 pixels above its bottom edge.
    EXPECT_EQ(desktop_->calls(), std::vector<std::string>{"corner 1580,840 320x180"});
    EXPECT_TRUE(desktop_->topmost());
    EXPECT_TRUE(desktop_->tool_window());

    host_.commands.clear();
    frame(std::nullopt, true);
    EXPECT_FALSE(host_.has_command("cancel_close")) << "the put-away window closes";
}

TEST_F(CornerMode, AFlingAcrossMonitorsFliesToTheCornerWhereItWouldLandAndRemembersIt) {
    start();
    put_away_by_close();
    const ScreenArea start_rect = desktop_->rect();
    press_at(120, 60);  // the pointer at 1700,900
    frame();
    for (int step = 1; step <= 5; ++step) {
        desktop_->advance(20ms);
        desktop_->set_cursor(1700 + 40 * step, 900);
        frame();
    }
    EXPECT_EQ(desktop_->rect(), (ScreenArea{start_rect.x + 200, start_rect.y, 320, 180})) << "the window follows";
    test::LogCapture log;
    release();
    frame();
    // 2000 pixels a second for 0.35 s from the centre 1940,930 lands on RIGHT, left of its middle,
    // below its middle: its bottom left corner, at its scale of 1.5.
    const auto lines = log.lines();
    EXPECT_NE(std::ranges::find(lines, "INFO put away: let go at 1780,840 at 2000,0 a second: to 1950,1140 on RIGHT"),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(read_file(folder_.path() / "put-away.json"), R"({"monitor":"RIGHT","right":false,"bottom":true})");
    desktop_->advance(150ms);
    frame();
    const ScreenArea halfway = desktop_->rect();
    EXPECT_GT(halfway.x, 1780);
    EXPECT_LT(halfway.x, 1950);
    desktop_->advance(150ms);
    frame();
    EXPECT_EQ(desktop_->rect(), (ScreenArea{1950, 1140, 480, 270}));
    EXPECT_EQ(app().corner, (Corner{.monitor = "RIGHT", .right = false, .bottom = true}));
}

TEST_F(CornerMode, ASlowDragWithoutSpeedGoesToTheCornerNearestWhereItWasLetGo) {
    start();
    put_away_by_close();
    drag_slowly_to(400, 300);
    desktop_->advance(300ms);
    frame();
    EXPECT_EQ(desktop_->rect(), (ScreenArea{20, 20, 320, 180}));
    EXPECT_EQ(read_file(folder_.path() / "put-away.json"), R"({"monitor":"LEFT","right":false,"bottom":false})");
}

// The window system moves the window a little after it is asked: the drag's own place for the
// window counts, not the earlier one the window still reports as the pointer is let go.
TEST_F(CornerMode, ASlowDragGoesWhereItPutTheWindowThoughTheWindowHasNotMovedThereYet) {
    start();
    put_away_by_close();
    desktop_->hold_moves(true);
    drag_slowly_to(400, 300);
    desktop_->hold_moves(false);
    desktop_->advance(300ms);
    frame();
    EXPECT_EQ(desktop_->rect(), (ScreenArea{20, 20, 320, 180}));
    EXPECT_EQ(read_file(folder_.path() / "put-away.json"), R"({"monitor":"LEFT","right":false,"bottom":false})");
}

// A busy window sees the press only after the pointer has gone on: the window still moves by the
// pointer's whole way from the press, and keeps under the pointer where it was pressed.
TEST_F(CornerMode, ADragSeenLateMovesTheWindowByThePointersWholeWay) {
    start();
    put_away_by_close();
    const auto start_rect = desktop_->rect();
    press_at(120, 60);
    desktop_->set_cursor(start_rect.x + 120 + 60, start_rect.y + 60);  // moved on before the frame
    frame();
    desktop_->advance(20ms);
    desktop_->set_cursor(start_rect.x + 120 - 300, start_rect.y + 60 - 200);
    frame();
    EXPECT_EQ(desktop_->rect(), (ScreenArea{start_rect.x - 300, start_rect.y - 200, 320, 180}));
}

TEST_F(CornerMode, AClickTakesTheWindowUpWithItsPlacementAndTheSessionsMedia) {
    desktop_->set_window({.normal = {100, 100, 1920, 1040}, .maximised = true});
    start();
    put_away_by_close();
    host_receives();
    press_at(100, 50);
    release();
    frame();
    EXPECT_FALSE(app().put_away);
    EXPECT_EQ(desktop_->calls().back(), "restore 100,100 1920x1040 maximised");
    EXPECT_TRUE(host_.has_command("min_inner_size 480x320"));
    const auto sent = host_receives();
    EXPECT_EQ(sent.all<protocol::VideoPaused>(), std::vector<protocol::VideoPaused>{{false}});
    ASSERT_EQ(sent.all<protocol::DisplayPreviewRequest>().size(), 1u);
    EXPECT_FALSE(sent.all<protocol::DisplayPreviewRequest>().front().enabled);
    EXPECT_FALSE(session()->put_away_mark);
}

// A key held as the window is put away, and one pressed while it is away, are still held as it is
// taken up: the host was told of the first one's release as the window went, and neither's
// auto-repeats afterwards press anything there, nor do their releases; a key typed afterwards
// goes through.
TEST_F(CornerMode, KeysHeldAsTheWindowIsTakenUpRepeatNothingIntoTheHost) {
    using platform::KeyName;
    using protocol::KeyEvent;
    start();
    key(KeyName::A, true);
    frame();
    put_away_by_close();
    EXPECT_EQ(host_receives().all<KeyEvent>(), (std::vector<KeyEvent>{{4, true, 0}, {4, false, 0}}));
    key(KeyName::C, true);
    frame();
    press_at(100, 50);
    release();
    frame();
    ASSERT_FALSE(app().put_away);
    for (const KeyName held : {KeyName::A, KeyName::C}) {
        input_.events.push_back(platform::input::Key{.key = held, .pressed = true, .repeat = true});
    }
    frame();
    key(KeyName::A, false);
    key(KeyName::C, false);
    frame();
    EXPECT_TRUE(host_receives().all<KeyEvent>().empty());
    type(KeyName::B);
    frame();
    EXPECT_EQ(host_receives().all<KeyEvent>(), (std::vector<KeyEvent>{{5, true, 0}, {5, false, 0}}));
}

TEST_F(CornerMode, AClickOnTheCloseButtonQuitsTheWindow) {
    start();
    put_away_by_close();
    press_at(17, 17);
    release();
    frame();
    EXPECT_TRUE(app().closing);
    EXPECT_TRUE(host_.has_command("close"));
    EXPECT_TRUE(session()->ended) << "the host is told goodbye";
}

TEST_F(CornerMode, AMonitorThatGoesSendsTheWindowToTheNearestOneWithinASecond) {
    start();
    frame(std::nullopt, true);
    app().corner = Corner{.monitor = "RIGHT", .right = true, .bottom = false};
    desktop_->advance(120ms);
    frame();
    EXPECT_EQ(desktop_->rect(), (ScreenArea{3970, 30, 480, 270}));
    desktop_->set_monitors({test::simulated_monitor("LEFT", 0, 0, 1920, 1080, 1.0, 40)});
    desktop_->advance(879ms);
    frame();
    EXPECT_EQ(desktop_->rect(), (ScreenArea{3970, 30, 480, 270})) << "a second after the last look";
    desktop_->advance(1ms);
    frame();
    desktop_->advance(300ms);
    frame();
    // The remembered monitor is gone: the nearest one, with the remembered sides.
    EXPECT_EQ(desktop_->rect(), (ScreenArea{1580, 20, 320, 180}));
}

// Leaving full screen may take the window system a while: the request waits up to 2 s for it.
TEST_F(CornerMode, InFullScreenTheWindowLeavesItFirstAndShrinksWithinTwoSeconds) {
    start();
    host_.window_state.full_screen = true;
    frame(std::nullopt, true);
    EXPECT_TRUE(host_.has_command("full_screen off"));
    ASSERT_TRUE(app().put_away);
    EXPECT_TRUE(app().put_away->was_fullscreen);
    desktop_->advance(1999ms);
    frame();
    EXPECT_TRUE(desktop_->calls().empty()) << "still full screen";
    desktop_->advance(1ms);
    frame();
    EXPECT_EQ(desktop_->calls(), std::vector<std::string>{"corner 1580,840 320x180"});
    host_.window_state.full_screen = false;
    press_at(100, 50);
    release();
    frame();
    EXPECT_EQ(host_.commands.back(), "full_screen on") << "taken up, full screen comes back";
}

TEST_F(CornerMode, AWindowWhosePlacementCannotBeReadStaysAsItIs) {
    desktop_->refuse_placement(true);
    start();
    frame(std::nullopt, true);
    desktop_->advance(120ms);
    frame();
    ASSERT_TRUE(app().put_away);
    EXPECT_FALSE(app().put_away->applied);
    EXPECT_FALSE(app().put_away->requested_at);
    EXPECT_TRUE(desktop_->calls().empty());
}

// A session that ends while the window is put away leaves its last picture there, under the
// notice of its end, until the window is taken up.
TEST_F(CornerMode, ASessionThatEndsPutAwayKeepsItsLastPicture) {
    start();
    host_sends(protocol::DisplayList{.displays = {{.id = 1, .name = "Left", .width = 1280, .height = 720}}, .current = 1});
    host_sends(protocol::DisplayPreview{.id = 1, .width = 64, .height = 36, .jpeg = test_jpeg(64, 36)});
    settle_host_messages();
    put_away_by_close();
    const auto preview = host_.textures_made.at("preview-1").id;
    ASSERT_EQ(app().put_away->picture, preview);

    send(AppEvent{app_event::FromSession{ClientEvent{ClientEvent::Ended{"closed_by_peer"}}}});
    frame();
    ASSERT_TRUE(host_list());
    ASSERT_TRUE(app().put_away);
    EXPECT_EQ(app().put_away->status_text, "The session ended (the host closed the connection).");
    EXPECT_EQ(app().put_away->picture, preview);
    EXPECT_TRUE(host_.textures_made.contains("preview-1")) << "the picture shown stays";
    frame();
    EXPECT_EQ(app().put_away->picture, preview);

    take_up_window(app(), host_);
    EXPECT_FALSE(host_.textures_made.contains("preview-1")) << "and goes when the window is taken up";
}

TEST_F(CornerMode, AnEndedSessionsCloseClosesTheWindow) {
    start();
    session()->ended = true;
    frame(std::nullopt, true);
    EXPECT_FALSE(host_.has_command("cancel_close"));
    EXPECT_FALSE(app().put_away);
}

}  // namespace
}  // namespace corvane::client::testing
