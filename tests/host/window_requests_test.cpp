/*
 * Drives the session's window requests (listing, selecting, previewing, closing and minimising)
 * against a fake desktop and checks the messages queued, the log lines and the state the windows
 * end in. The fixture hands the code under test its desktop, display list and clock through
 * services(), and a recording session keeps what would have been sent. Time is virtual: a sleep
 * only moves the fixture's clock, so waits cost nothing and can be measured. A session works on
 * the fake desktop it was built with, so tests that replace windows_ must do so before they call
 * services() and build their own session from the result.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "corvane/base/runtime.hpp"
#include "support/log_capture.hpp"
#include "recording_window_session.hpp"
#include "session/window_requests.hpp"
#include "support/fake_top_level_windows.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using platform::Monitor;
using platform::ScreenRect;
using protocol::WindowActionKind;
using protocol::WindowInfo;
using testing::RecordingWindowSession;

// Builds a display 720 high that spans `left` to `right`. The top edge keeps the default of
// Monitor, as the displays here differ only in id and horizontal place.
Monitor strip_display(std::uint32_t id, std::int32_t left, std::int32_t right) {
    Monitor monitor;
    monitor.id = id;
    monitor.left = left;
    monitor.right = right;
    monitor.bottom = 720;
    return monitor;
}

// Three displays of 1280x720 in a row, each starting where the one before ends. The fixture gives
// the fake desktop the same three rectangles, and the two must stay in step: a window's place is
// looked up against these, and the ids 1 to 3 are what the lists and switches below expect.
const Monitor kLeftMonitor = strip_display(1, 0, 1280);
const Monitor kMid = strip_display(2, 1280, 2560);
const Monitor kRightMonitor = strip_display(3, 2560, 3840);

// The session's window work over a desktop the test sets up, on virtual time.
class WindowRequests : public ::testing::Test {
protected:
    // The body runs after every member is built, so session_ already holds windows_ here and sees
    // the monitors and the image set through the shared pointer.
    WindowRequests() {
        windows_->set_monitors({{0, 0, 1280, 720}, {1280, 0, 2560, 720}, {2560, 0, 3840, 720}});
        // Process 7 gets a program file; the list is expected to show it as "editor", without
        // directory and extension.
        windows_->set_image(7, "/usr/lib/editor/editor.bin");
        // The session is told of two displays only, with display 1 as the streamed one. Leaving
        // out the third lets a test select a window on a display the session has not listed.
        session_.set_displays({{kLeftMonitor, kMid}, 1});
    }

    // The functions in the result capture the fixture, so whatever is built from it must not
    // outlive the test. The desktop pointer is the one held at the time of the call.
    WindowServices services() {
        return {.windows = windows_,
                .list_monitors = [this]() -> Result<std::vector<Monitor>> {
                    // The flag is read at each call, so a test can make the displays fail after
                    // its session was built.
                    if (monitors_fail_) return fail("no displays");
                    return std::vector<Monitor>{kLeftMonitor, kMid, kRightMonitor};
                },
                .follow_desktop = [this] { ++follows_; },
                .times = {},
                .clock = {.now = [this] { return now_; },
                          .sleep = [this](Clock::duration d) {
                              // Sleeping moves the virtual time and returns at once; slept_ adds
                              // up how long the code under test asked to wait.
                              now_ += d;
                              slept_ += d;
                          }}};
    }

    std::vector<std::string> session_lines() const {
        std::vector<std::string> lines;
        for (const auto& line : log_.targeted_lines())
            if (line.find("corvane::session") != std::string::npos) lines.push_back(line);
        return lines;
    }

    test::LogCapture log_;
    std::shared_ptr<test::FakeTopLevelWindows> windows_ = std::make_shared<test::FakeTopLevelWindows>();
    bool monitors_fail_ = false;
    // Atomic, as the last test runs its session's work on a runtime with a worker thread of its
    // own.
    std::atomic<int> follows_{0};
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
    Clock::duration slept_{};
    // Must stay below windows_: members are initialised in the order they are declared, and
    // services() reads windows_ while this one is being built.
    RecordingWindowSession session_{services()};
};

TEST_F(WindowRequests, TheListHasEveryProgramWindowWithItsDisplay) {
    // One window for each way an entry can look. Notes belongs to process 7 and so has a program
    // name; Plan has no known process and gets an empty one. Palette is a tool window and must be
    // missing from the list.
    windows_->add({.handle = 0x10, .title = "Notes", .process_id = 7, .rect = {10, 10, 300, 300}});
    windows_->add({.handle = 0x11, .title = "Plan", .minimized = true, .rect = {2600, 10, 2900, 300}});
    windows_->add({.handle = 0x12, .title = "Palette", .style = {.tool_window = true}});
    windows_->set_foreground_window(0x10);
    send_window_list(session_);
    // Each entry holds handle, title, program, display, whether it is in front and whether it is
    // minimised. Plan has display 3 because its left edge, 2600, lies between 2560 and 3840; being
    // minimised does not take its display away.
    const std::vector<protocol::WindowList> expected{{{
        WindowInfo{0x10, "Notes", "editor", 1u, true, false},
        WindowInfo{0x11, "Plan", "", 3u, false, true},
    }}};
    EXPECT_EQ(session_.take_of<protocol::WindowList>(), expected);
    EXPECT_EQ(follows_, 1) << "the thread follows the input desktop first";

    // A failing display query must not cost the client the list: it is still sent, and only the
    // display of each window is left empty.
    monitors_fail_ = true;
    send_window_list(session_);
    const auto without = session_.take_of<protocol::WindowList>();
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].windows[0].display, std::nullopt) << "no displays: no window has one";
}

TEST_F(WindowRequests, SelectingAWindowBringsItForwardAndFollowsItToItsDisplay) {
    struct Case {
        const char* what;
        ScreenRect rect;
        std::vector<RecordingWindowSession::Switch> switches;
    };
    // The display follows from the window's rectangle: 1300 lies in 1280 to 2560, so the session
    // switches to 2. The third case gives 3 although the session was told of 1 and 2 only, so the
    // answer comes from a fresh query of the monitors. A window on the streamed display, or on
    // none, comes forward without a switch.
    const Case cases[] = {
        {"on another display", {1300, 10, 1400, 100}, {{2, true, ", following the window in use"}}},
        {"on the streamed display", {10, 10, 100, 100}, {}},
        {"on a display the session has not listed yet", {2600, 10, 2700, 100}, {{3, true, ", following the window in use"}}},
        {"on no display", {9000, 9000, 9100, 9100}, {}},
    };
    for (const auto& c : cases) {
        // A new desktop and a new session for each case keep the switches and the window in front
        // from carrying over. The desktop has to be replaced before services() is called, or the
        // session would keep working on the old one.
        windows_ = std::make_shared<test::FakeTopLevelWindows>();
        windows_->set_monitors({{0, 0, 1280, 720}, {1280, 0, 2560, 720}, {2560, 0, 3840, 720}});
        windows_->add({.handle = 0x20, .title = "Other"});
        windows_->add({.handle = 0x21, .title = "Wanted", .minimized = true, .rect = c.rect});
        RecordingWindowSession session(services());
        session.set_displays({{kLeftMonitor, kMid}, 1});
        // The log spans all cases and each of them ends with the same line, so the count proves
        // that the last line was written by this case.
        const auto before = log_.targeted_lines().size();
        select_window(session, 0x21);
        EXPECT_EQ(session.switches(), c.switches) << c.what;
        EXPECT_EQ(windows_->foreground(), platform::WindowHandle{0x21}) << c.what;
        EXPECT_FALSE(windows_->minimized(platform::WindowHandle{0x21})) << c.what;
        ASSERT_GT(log_.targeted_lines().size(), before);
        EXPECT_EQ(log_.targeted_lines().back(), "INFO corvane::session: session: window 0x21 brought to the front") << c.what;
    }
    // This session works on the desktop left by the last case, which has no window 0x99: the
    // request is logged and nothing is switched.
    RecordingWindowSession session(services());
    select_window(session, 0x99);
    EXPECT_EQ(log_.targeted_lines().back(), "INFO corvane::session: session: window 0x99 is not there any more");
    EXPECT_TRUE(session.switches().empty());
}

TEST_F(WindowRequests, AWindowPictureHasItsEdgeWithinItsLimits) {
    // The window is twice as wide as high, so the longer edge is the width and each picture must
    // be half as high as wide.
    windows_->add({.handle = 0x30, .title = "Wide", .rect = {0, 0, 1000, 500}, .colour = 0x204060});
    // The edge asked for is held between 64 and 320, and no wish means 320. So 10 and -5 both
    // become 64, giving 64x32, while 1000 becomes 320, giving 320x160, and 200 is taken as it is.
    const std::pair<std::optional<std::int64_t>, std::uint32_t> cases[] = {
        {std::nullopt, 320}, {10, 64}, {-5, 64}, {200, 200}, {1000, 320},
    };
    for (const auto& [asked, edge] : cases) {
        const auto preview = window_preview_work(services(), 0x30, asked);
        EXPECT_EQ(preview.id, 0x30u);
        EXPECT_EQ(preview.width, edge);
        EXPECT_EQ(preview.height, edge / 2);
        ASSERT_TRUE(preview.jpeg);
        EXPECT_LE(preview.jpeg->size(), 40000u);
    }

    // A missing window still gets an answer carrying its id, with zero sizes and no picture, so
    // the asker can tell which request failed.
    const auto none = window_preview_work(services(), 0x31, std::nullopt);
    EXPECT_EQ(none, (protocol::WindowPreview{0x31, 0, 0, std::nullopt})) << "no window, no picture";
}

TEST_F(WindowRequests, AnAnsweredPreviewIsQueuedAndItsBytesCounted) {
    windows_->add({.handle = 0x30, .title = "Wide", .rect = {0, 0, 1000, 500}});
    // Both requests are answered, in the order asked, even though 0x31 does not exist. Only the
    // first answer has a picture, so the session's byte count must equal the size of that one
    // alone.
    answer_window_preview(session_, {0x30, 100});
    answer_window_preview(session_, {0x31, std::nullopt});
    const auto previews = session_.take_of<protocol::WindowPreview>();
    ASSERT_EQ(previews.size(), 2u);
    ASSERT_TRUE(previews[0].jpeg);
    EXPECT_EQ(previews[0].width, 100);
    EXPECT_EQ(session_.preview_bytes(), previews[0].jpeg->size());
    EXPECT_EQ(previews[1], (protocol::WindowPreview{0x31, 0, 0, std::nullopt}));
}

TEST_F(WindowRequests, EachWindowActionHasItsOutcomeAndAFreshList) {
    struct Case {
        const char* what;
        WindowActionKind action;
        std::function<void(test::FakeTopLevelWindows&)> setup;
        std::string line;
        // The window that must be in front afterwards; empty means that 0x40 must not be.
        std::optional<std::uint64_t> in_front;
    };
    // Makes a setup in which closing 0x40 disables it and opens 0x41, owned by it, as a program
    // does that asks whether to save. With `hung` set the program also counts as not answering;
    // then the question is still recognised, but nothing is brought forward.
    const auto asks = [](bool hung) {
        return [hung](test::FakeTopLevelWindows& w) {
            w.change(0x40, [hung](auto& window) { window.hung = hung; });
            w.on_close([&w](std::uint64_t) {
                w.change(0x40, [](auto& window) { window.enabled = false; });
                w.add({.handle = 0x41, .title = "Save changes?", .owner = 0x40});
            });
        };
    };
    // For a close, the outcome is told apart by what is left: the window is gone, it is disabled
    // behind a question, it does not answer, or it simply stays. A window with no title, or a
    // hidden one, is not in the list and so is not acted on, just like one that is gone.
    const Case cases[] = {
        {"a window that closes", WindowActionKind::Close,
         [](auto& w) { w.on_close([&w](std::uint64_t handle) { w.remove(handle); }); },
         "session: window 0x40 was asked to close, and is gone", std::nullopt},
        {"a program that asks first", WindowActionKind::Close, asks(false),
         "session: window 0x40 was asked to close, and is still there: its program asks something first; brought to the front",
         0x41},
        {"a hung program that asks first", WindowActionKind::Close, asks(true),
         "session: window 0x40 was asked to close, and is still there: its program asks something first", std::nullopt},
        {"a window that stays", WindowActionKind::Close, [](auto&) {},
         "session: window 0x40 was asked to close, and is still there: it has not closed; brought to the front", 0x40},
        {"a window that stays and cannot come forward", WindowActionKind::Close, [](auto& w) { w.refuse_foreground(true); },
         "session: window 0x40 was asked to close, and is still there: it has not closed; brought to the front",
         std::nullopt},
        {"a hung program", WindowActionKind::Close, [](auto& w) { w.change(0x40, [](auto& window) { window.hung = true; }); },
         "session: window 0x40 was asked to close, and is still there: its program does not answer", std::nullopt},
        {"closing a window that is not listed", WindowActionKind::Close,
         [](auto& w) { w.change(0x40, [](auto& window) { window.title.clear(); }); },
         "session: window 0x40 is not in the list; nothing done", std::nullopt},
        {"closing a window that is gone", WindowActionKind::Close, [](auto& w) { w.remove(0x40); },
         "session: window 0x40 is not in the list; nothing done", std::nullopt},
        {"minimising", WindowActionKind::Minimize, [](auto&) {}, "session: window 0x40: minimize asked", std::nullopt},
        {"minimising a window that is not listed", WindowActionKind::Minimize,
         [](auto& w) { w.change(0x40, [](auto& window) { window.visible = false; }); },
         "session: window 0x40 is not in the list; nothing done", std::nullopt},
    };
    for (const auto& c : cases) {
        windows_ = std::make_shared<test::FakeTopLevelWindows>();
        windows_->add({.handle = 0x40, .title = "Editor"});
        c.setup(*windows_);
        RecordingWindowSession session(services());
        const auto before = log_.targeted_lines().size();
        // The clock belongs to the fixture and runs on through all cases, so the sum is cleared to
        // measure this action alone.
        slept_ = {};
        window_action_task(session, 0x40, c.action);
        const auto lines = log_.targeted_lines();
        ASSERT_GT(lines.size(), before) << c.what;
        EXPECT_EQ(lines.back(), "INFO corvane::session: " + c.line) << c.what;
        const auto expected_front = c.in_front ? platform::WindowHandle{*c.in_front} : platform::WindowHandle{};
        if (c.in_front) {
            EXPECT_EQ(windows_->foreground(), expected_front) << c.what;
        } else {
            // With no window expected, the check is only that 0x40 did not come forward; which
            // other window is in front, if any, is left open.
            EXPECT_NE(windows_->foreground(), platform::WindowHandle{0x40}) << c.what;
        }
        // The wait before the fresh list holds for every case, including those where nothing was
        // done.
        EXPECT_GE(slept_, 200ms) << c.what;
        EXPECT_EQ(session.take_of<protocol::WindowList>().size(), 1u) << c.what << ": a fresh list";
    }
}

TEST_F(WindowRequests, AMinimisedWindowShowsSoInTheListAfterTheAction) {
    windows_->add({.handle = 0x40, .title = "Editor"});
    // The list is read after the action, so it already shows the window as minimised. The single
    // recorded action shows that minimising does not also bring the window forward.
    window_action_task(session_, 0x40, WindowActionKind::Minimize);
    const auto lists = session_.take_of<protocol::WindowList>();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].windows.size(), 1u);
    EXPECT_TRUE(lists[0].windows[0].minimized);
    EXPECT_EQ(windows_->actions(), (std::vector<std::string>{"minimize 0x40"}));
}

TEST_F(WindowRequests, ASessionThatEndsDuringAnActionSendsNoList) {
    windows_->add({.handle = 0x40, .title = "Editor"});
    // Ending stops the list, not the action: the close is still asked for, and as the window stays
    // it is still brought forward.
    session_.set_ending(true);
    window_action_task(session_, 0x40, WindowActionKind::Close);
    EXPECT_TRUE(session_.take().empty());
    EXPECT_EQ(windows_->actions(), (std::vector<std::string>{"close 0x40", "foreground 0x40"}));
}

TEST_F(WindowRequests, TheListFollowsASelectionAfterAMoment) {
    windows_->add({.handle = 0x10, .title = "Notes"});
    Runtime runtime({.name = "window-test", .workers = 1});
    auto services = this->services();
    // Shortens the delay before the list. It has to be set before the session is built from these
    // services.
    services.times.list_after_select = 1ms;
    auto session = std::make_shared<RecordingWindowSession>(services);

    refresh_window_list_soon(runtime, session);
    // The refresh only starts the work and returns, so the test waits for the worker to deliver
    // the list.
    const auto list = session->wait_for<protocol::WindowList>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->windows.size(), 1u);

    session->set_ending(true);
    // Runs the delayed work to its end before looking, so an empty result means that no list was
    // sent and not that one is still to come.
    runtime.block_on(window_list_after_delay(runtime, session));
    EXPECT_TRUE(session->take().empty()) << "an ending session gets no list";
}

}  // namespace
}  // namespace corvane::host
