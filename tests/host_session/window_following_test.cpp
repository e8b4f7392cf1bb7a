// Window following: the two-check settle and the 2 s rule as a core, and the task on virtual time
// over a scripted desktop of windows.

#include <gtest/gtest.h>

#include <atomic>

#include "corvane/base/runtime.hpp"
#include "desktop/window_rules.hpp"
#include "session/window_following.hpp"
#include "session_fakes.hpp"
#include "support/fake_top_level_windows.hpp"
#include "support/log_capture.hpp"
#include "virtual_time.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using platform::ScreenRect;
using testing::SessionWorld;
using testing::VirtualTime;

// Three screens of 1920x1080 side by side. Displays 1 and 2 of the fixture lie on the first two;
// the third belongs to no display the session knows.
constexpr ScreenRect kLeftScreen{0, 0, 1920, 1080};
constexpr ScreenRect kRightScreen{1920, 0, 3840, 1080};
constexpr ScreenRect kThird{3840, 0, 5760, 1080};

// A state is committed when two checks in a row give the same window and display. Committing it
// yields a display to move to if it is not the first state committed, it lies on another display
// than the streamed one, and the last key or click is at most 2 s old. The first `right` pair is
// committed without a move for being first; `right_other` at 2 s later answers 2.
TEST(WindowFollowingState, AChangeCountsOnlyOnceTwoChecksInARowSawIt) {
    struct Step {
        WindowObservation seen;
        // Age of the client's last key or click at this check; empty when the client never pressed
        // anything.
        std::optional<Clock::duration> since;
        std::optional<std::uint32_t> moves_to;
        const char* what;
    };
    const WindowInUse left{.window = 0x10, .display = 1};
    const WindowInUse right{.window = 0x20, .display = 2};
    // On the same display as `right` but another window, so a check that sees it after `right`
    // starts the count again at one.
    const WindowInUse right_other{.window = 0x30, .display = 2};
    const Step steps[] = {
        {right, 100ms, std::nullopt, "seen once"},
        {right, 100ms, std::nullopt, "the first state after the start never moves the stream"},
        {left, 100ms, std::nullopt, "on the streamed display"},
        {left, 100ms, std::nullopt, "settled on the streamed display"},
        {right, 100ms, std::nullopt, "seen once"},
        {right_other, 100ms, std::nullopt, "another window: seen once again"},
        {right_other, 2s, 2u, "two checks, at most 2 s after the last key or click"},
        {right_other, 1s, std::nullopt, "the same state again"},
        {std::nullopt, 1s, std::nullopt, "no window, once"},
        {left, 1s, std::nullopt, "a window passing through"},
        {right_other, 1s, std::nullopt, "back to the committed state"},
        {left, 2001ms, std::nullopt, "seen once"},
        {left, 2001ms, std::nullopt, "settled, but more than 2 s after the last key or click"},
        {right, std::nullopt, std::nullopt, "seen once"},
        {right, std::nullopt, std::nullopt, "settled, but the client never pressed anything"},
        {std::nullopt, 10ms, std::nullopt, "no window, once"},
        {std::nullopt, 10ms, std::nullopt, "no window settles"},
        {right_other, 10ms, std::nullopt, "seen once"},
        {right_other, 10ms, 2u, "from no window onto another display"},
    };
    // One state runs through the whole table, so each row depends on the rows above it. The
    // streamed display is passed as 1 in each call, even after a row has answered 2.
    WindowFollowState follow;
    for (const auto& step : steps) EXPECT_EQ(follow.settle(step.seen, step.since, 1), step.moves_to) << step.what;
}

// The two `left` calls use up the first state, which never moves the stream. The `right` pair is
// then a real change right after a click, and stays put because its display 2 is the streamed one.
TEST(WindowFollowingState, AWindowAlreadyOnTheStreamedDisplayDoesNotMoveIt) {
    WindowFollowState follow;
    const WindowInUse left{.window = 0x10, .display = 1};
    const WindowInUse right{.window = 0x20, .display = 2};
    follow.settle(left, 0ms, 2);
    follow.settle(left, 0ms, 2);
    EXPECT_EQ(follow.settle(right, 0ms, 2), std::nullopt);
    EXPECT_EQ(follow.settle(right, 0ms, 2), std::nullopt);
}

// Just the last display noted is remembered, so display 1 is due again after display 2 came
// between.
TEST(WindowFollowingState, TheDisplayLineIsDueOncePerDisplayInARow) {
    WindowFollowState follow;
    EXPECT_TRUE(follow.note_display(1));
    EXPECT_FALSE(follow.note_display(1));
    EXPECT_TRUE(follow.note_display(2));
    EXPECT_FALSE(follow.note_display(2));
    EXPECT_TRUE(follow.note_display(1));
}

// Streamed display 7 and known display 1 share one rectangle, which shows the order of the lookup:
// 7 wins.
TEST(WindowFollowingDisplayOfMonitor, TheStreamedDisplayFirstThenTheKnownOnes) {
    const auto streamed = testing::test_monitor(7, 0);
    const std::vector<platform::Monitor> known{testing::test_monitor(1, 0), testing::test_monitor(2, 1920)};
    EXPECT_EQ(display_of_monitor(kLeftScreen, streamed, known), 7u);
    EXPECT_EQ(display_of_monitor(kRightScreen, streamed, known), 2u);
    EXPECT_EQ(display_of_monitor(kThird, streamed, known), std::nullopt);
    // This rectangle shares its left, top and bottom with display 2 but ends at 3000 instead of
    // 3840: all four edges must match.
    EXPECT_EQ(display_of_monitor({1920, 0, 3000, 1080}, streamed, known), std::nullopt) << "the whole rectangle";
}

// A switch of the stream: to which display, when (ms since the start) and with which words.
struct Switched {
    std::uint32_t display = 0;
    std::int64_t at_ms = 0;
    bool centre = false;
    std::string reason;
    friend bool operator==(const Switched&, const Switched&) = default;
};

// Displays 1 (primary, streamed first) and 2 side by side; window 0x10 on the first, 0x20 on the
// second, 0x10 in front. Checks of the window in use come at 66, 165, 264, ... ms.
class WindowFollowing : public ::testing::Test {
protected:
    // The desktop has three screens, but the session's list holds two displays. Window 0x30
    // therefore sits on a real screen that matches no known display.
    WindowFollowing() {
        windows_->set_monitors({kLeftScreen, kRightScreen, kThird});
        windows_->add({.handle = 0x10, .title = "left", .rect = {100, 100, 900, 700}});
        windows_->add({.handle = 0x20, .title = "right", .rect = {2000, 100, 2900, 700}});
        windows_->add({.handle = 0x30, .title = "third", .rect = {4000, 100, 4900, 700}});
        windows_->set_foreground_window(0x10);
        world_.monitors = std::vector<platform::Monitor>{testing::test_monitor(1, 0, true), testing::test_monitor(2, 1920)};
        world_.services.windows = WindowServices{
            .windows = windows_,
            .list_monitors = [this]() -> Result<std::vector<platform::Monitor>> {
                // Counts the lookups, so that tests can tell a display found in the session's list
                // from one that needed a fresh listing.
                listings_ += 1;
                return world_.monitors;
            },
            .follow_desktop = [this] { desktop_follows_ += 1; },
        };
        // The session shares the counting function, so building a record counts as well;
        // `make_session` sets the count back for that reason.
        world_.services.list_monitors = world_.services.windows.list_monitors;
        world_.services.front_window = [this] { return front_window(*windows_); };
        world_.services.move_task_switcher = [this](const DisplayRect& looked_at) {
            return move_task_switcher(*windows_, {looked_at.left, looked_at.top, looked_at.right, looked_at.bottom});
        };
        // Takes the place of the real switch: notes the call with its virtual time, then makes the
        // display the streamed one. Without that last step the following checks would still
        // compare against display 1.
        world_.services.handlers.switch_display = [this](HostSession& session, std::uint32_t display, bool centre,
                                                         std::string_view reason) {
            switches_.push_back({display, time_.elapsed_ms(), centre, std::string(reason)});
            const std::lock_guard lock(session.mutex);
            session.state.current_display = testing::test_monitor(display, display == 1 ? 0 : 1920);
        };
    }

    HostSession& session() { return *made_->session; }

    // The defaults are the state in which windows are followed; a test turns one of them to see
    // the task hold back. Each call replaces the record before it, so a loop can start over with a
    // fresh session.
    void make_session(bool offered = true, bool welcomed = true, bool paused = false) {
        made_.emplace(world_.record(runtime_));
        listings_ = 0;  // the record's own look at the displays
        session().state.displays_offered = offered;
        session().state.welcomed = welcomed;
        session().state.video_paused = paused;
    }

    // The client's last key or click, `before` the start.
    void pressed(Clock::duration before) {
        // Written into the current record, so `make_session` has to come first. The value is a
        // moment before the virtual start: with 500 ms, a check at 1056 ms finds the click 1556 ms
        // old.
        const std::lock_guard lock(session().last_key_or_click.mutex);
        session().last_key_or_click.value = time_.start() - before;
    }

    // Runs the task until it ends or time ends; whether it ended by itself.
    bool run() {
        return runtime_.block_on(time_.run(run_window_following(made_->session, WindowFollowTimes{}, time_.clock())));
    }

    // Wraps a plain change as an event that never suspends. The coroutine reads `change` from the
    // closure, which must outlive it; `sleep_until` holds the event in a local until the coroutine
    // is done.
    void at(Clock::duration after, std::function<void()> change) {
        time_.at(after, [change = std::move(change)]() -> asio::awaitable<void> {
            change();
            co_return;
        });
    }

    // Keeps the lines about the window in use, in the order logged. The capture spans the whole
    // test, so a test that loops sees the lines of its earlier rounds too.
    std::vector<std::string> session_lines() const {
        std::vector<std::string> lines;
        for (const auto& line : log_.lines()) {
            if (line.find("the window in use") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    test::LogCapture log_;
    Runtime runtime_{{.flavour = RuntimeFlavour::CurrentThread, .name = "test-follow"}};
    std::shared_ptr<test::FakeTopLevelWindows> windows_ = std::make_shared<test::FakeTopLevelWindows>();
    SessionWorld world_;
    // Empty until `make_session`. Declared after the runtime and the world it is built from, so it
    // is destroyed before them.
    std::optional<NewHostSession> made_;
    // With an end at 2 s the last check is at 1947 ms; the next would be at 2046 ms.
    VirtualTime time_{2s};
    std::vector<Switched> switches_;
    std::atomic<int> listings_{0};
    std::atomic<int> desktop_follows_{0};
};

// Starts with a comma because it is appended to the log line that names the display.
const std::string kFollowing = ", following the window in use";

TEST_F(WindowFollowing, AWindowThatSettlesOnAnotherDisplaySoonAfterAClickTakesTheStreamThere) {
    make_session();
    pressed(500ms);  // at 1000 ms the last click is 1.5 s ago
    // Falls between the checks at 957 and 1056 ms, so the check at 1056 ms is the first to see the
    // new window.
    at(1000ms, [this] { windows_->set_foreground_window(0x20); });
    EXPECT_FALSE(run());
    // The second sighting, at 1155 ms, commits the window; the click is 1655 ms old by then,
    // within the 2 s.
    EXPECT_EQ(switches_, (std::vector<Switched>{{2, 1155, true, kFollowing}})) << "after the checks at 1056 and 1155 ms";
    // The line is written at the first sighting, before the window has settled: 66 + 500 = 566 ms
    // and 1056 + 500 = 1556 ms. That is why the second one still names display 1 as streamed.
    EXPECT_EQ(session_lines(),
              (std::vector<std::string>{
                  "INFO session: the window in use is on display 1 (streamed: 1; the client's last key or click 566 ms ago)",
                  "INFO session: the window in use is on display 2 (streamed: 1; the client's last key or click 1556 ms ago)",
              }));
    EXPECT_EQ(listings_, 1) << "display 2 was looked up once, then known";
}

TEST_F(WindowFollowing, AWindowThatSettlesMoreThanTwoSecondsAfterTheLastClickLeavesTheStream) {
    make_session();
    pressed(1500ms);  // at 1000 ms the last click is 2.5 s ago
    at(1000ms, [this] { windows_->set_foreground_window(0x20); });
    // The window settles at 1155 ms, when the click is 1155 + 1500 = 2655 ms old.
    EXPECT_FALSE(run());
    EXPECT_TRUE(switches_.empty());
}

TEST_F(WindowFollowing, AClientThatNeverPressedAnythingIsNeverFollowed) {
    make_session();
    at(1000ms, [this] { windows_->set_foreground_window(0x20); });
    at(1500ms, [this] { windows_->set_foreground_window(0x10); });
    EXPECT_FALSE(run());
    EXPECT_TRUE(switches_.empty());
    // The line is due whenever the display of the window changes, whether or not the stream may
    // follow.
    EXPECT_EQ(session_lines(),
              (std::vector<std::string>{
                  "INFO session: the window in use is on display 1 (streamed: 1; the client's last key or click never)",
                  "INFO session: the window in use is on display 2 (streamed: 1; the client's last key or click never)",
                  "INFO session: the window in use is on display 1 (streamed: 1; the client's last key or click never)",
              }));
}

TEST_F(WindowFollowing, AWindowSeenOnlyOnceMovesNothing) {
    make_session();
    pressed(0ms);
    at(1000ms, [this] { windows_->set_foreground_window(0x20); });
    // Lies between the checks at 1056 and 1155 ms: the second one finds window 0x10 again, and the
    // sighting of 0x20 is dropped.
    at(1100ms, [this] { windows_->set_foreground_window(0x10); });  // gone before the second check
    EXPECT_FALSE(run());
    EXPECT_TRUE(switches_.empty());
}

TEST_F(WindowFollowing, AWindowOnNoKnownDisplayIsNoWindowAndTheListIsReadAgain) {
    make_session();
    pressed(0ms);
    at(1000ms, [this] { windows_->set_foreground_window(0x30); });
    EXPECT_FALSE(run());
    EXPECT_TRUE(switches_.empty());
    // Checks come 99 ms apart, and 1056 + 9 * 99 = 1947, which makes ten. A failed lookup is not
    // remembered, so a display that appears later can still be found.
    EXPECT_EQ(listings_, 10) << "every check from 1056 to 1947 ms looks the display up again";
    // The one line is from the first check, on display 1; a window on no known display writes
    // none.
    EXPECT_EQ(session_lines().size(), 1u);
}

TEST_F(WindowFollowing, NoWindowIsLookedAtUnlessTheClientTookDisplaysWasWelcomedAndWatches) {
    struct Case {
        bool offered, welcomed, paused;
    };
    // Each case turns exactly one of the three conditions the wrong way, so each is shown to be
    // enough by itself.
    for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
        switches_.clear();
        desktop_follows_ = 0;
        // The round before left the time at its end; without going back, the next task would get
        // no time to run.
        time_.restart(1s);
        make_session(c.offered, c.welcomed, c.paused);
        pressed(0ms);
        windows_->set_foreground_window(0x20);
        // False means the task was still waiting when time ended: it holds back but does not
        // finish, unlike with following turned off.
        EXPECT_FALSE(run());
        EXPECT_EQ(desktop_follows_, 0) << c.offered << c.welcomed << c.paused;
        EXPECT_TRUE(switches_.empty());
        EXPECT_TRUE(session_lines().empty());
    }
}

TEST_F(WindowFollowing, TheTaskSwitcherIsKeptOnTheStreamedDisplayAndCountsAsAWindowThere) {
    make_session();
    pressed(0ms);
    // Starts on the second screen while display 1 is streamed, so it has to be moved.
    windows_->add({.handle = 0x40, .class_name = "TaskSwitcherWnd", .rect = {2000, 0, 2800, 200}});
    windows_->set_foreground_window(0x40);
    windows_->set_alt_held(true);
    // Leaves room for the checks at 66, 165 and 264 ms, of which just the first moves the window.
    time_.set_end_of_time(300ms);
    EXPECT_FALSE(run());
    // Centred on display 1: (1920 - 800) / 2 = 560 and (1080 - 200) / 2 = 440.
    EXPECT_EQ(windows_->actions(), (std::vector<std::string>{"move 0x40 to (560, 440)"}));
    EXPECT_TRUE(switches_.empty());
    EXPECT_EQ(session_lines(),
              (std::vector<std::string>{
                  "INFO session: the window in use is on display 1 (streamed: 1; the client's last key or click 66 ms ago)"}));
}

TEST_F(WindowFollowing, WithoutFollowingTheFocusOrWithTheTestPatternTheTaskEndsAtOnce) {
    for (const bool pattern : {false, true}) {
        // One reason to end per round: first following is off with a real display as the source,
        // then it is on with the test pattern.
        world_.options.follow_focus = pattern;
        world_.options.source = pattern ? CaptureSource::TestPattern : CaptureSource::Display;
        time_.restart(1s);
        make_session();
        EXPECT_TRUE(run());
        EXPECT_EQ(desktop_follows_, 0);
        // No wait moved the time, so the task returned before its first check.
        EXPECT_EQ(time_.elapsed_ms(), 0);
    }
}

}  // namespace
}  // namespace corvane::host
