#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"
#include "support/synthetic_desktop.hpp"
#include "video/capture_thread.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using test::SyntheticEvent;
using Kind = SyntheticEvent::Kind;
using Duration = std::chrono::steady_clock::duration;

// Threads of this process with that name, as the system knows them.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    return count;
}

// A capture thread on a synthetic display, in virtual time that ends at `end`.
class CaptureThread : public ::testing::Test {
protected:
    CaptureThread() : screen_(std::make_shared<test::SyntheticScreen>(clock_, "\\\\.\\DISPLAY3", 128, 72)) {
        auto monitors = platform::list_monitors(system_);
        EXPECT_TRUE(monitors && monitors->size() == 1);
        display_ = monitors->at(0);
    }

    void TearDown() override { EXPECT_EQ(threads_named("corvane-capture"), 0) << "a capture thread outlived its handle"; }

    CaptureSettings settings(bool keep_trying) {
        CaptureSettings s;
        s.display = display_;
        s.output_width = 64;
        s.output_height = 64;
        s.frame_rate = 60;
        s.keep_trying = keep_trying;
        s.session = stream_switch_;
        s.ticket = stream_switch_->request_switch(SWITCH_REBUILD);
        s.frame_sink = [this](CapturedFrame) { frames_.fetch_add(1); };
        s.system.displays = &system_;
        s.system.clock = &clock_;
        s.system.follow_input_desktop = [this] { follows_.fetch_add(1); };
        return s;
    }

    void at(Duration when, std::function<void()> action) { clock_.at(clock_.start() + when, std::move(action)); }
    void end_at(Duration when) { clock_.end_at(clock_.start() + when); }

    test::VirtualClock clock_;
    std::shared_ptr<test::SyntheticScreen> screen_;
    test::SyntheticDisplaySystem system_{{screen_}};
    platform::Monitor display_;
    std::shared_ptr<StreamSwitch> stream_switch_ = std::make_shared<StreamSwitch>();
    std::atomic<int> frames_{0};
    std::atomic<int> follows_{0};
};

TEST_F(CaptureThread, StartsOnceTheFirstSetUpWorks) {
    end_at(1s);
    auto handle = spawn_capture_thread(settings(false));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    EXPECT_EQ(handle->source(), "display");
    EXPECT_EQ(handle->device_ms(), 0);
    ASSERT_TRUE(clock_.wait_parked());
    EXPECT_EQ(threads_named("corvane-capture"), 1);
    EXPECT_EQ(frames_.load(), 1);
    EXPECT_EQ(follows_.load(), 1) << "the thread follows the input desktop before it sets up";
    clock_.finish();
}

// After a long run a lost duplication is set up again 100 ms later; losses in quick succession
// (each run under a second) pause 200, 300, 400 ms, then 500 ms, and 1 s from the 20th on; a run
// of a second or more brings the pause back to 100 ms.
TEST_F(CaptureThread, SetsUpAgainAfterLostAccessWithGrowingPauses) {
    std::vector<Duration> runs{2s};
    for (int i = 0; i < 24; ++i) runs.push_back(50ms);
    runs.push_back(2s);
    for (const auto run : runs) screen_->add_runs({run});
    end_at(60s);
    auto handle = spawn_capture_thread(settings(false));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    ASSERT_TRUE(clock_.wait_parked());
    const auto setups = screen_->setups();
    ASSERT_EQ(setups.size(), runs.size() + 1);
    std::vector<Duration> pauses;
    for (std::size_t i = 1; i < setups.size(); ++i) pauses.push_back(setups[i] - setups[i - 1] - runs[i - 1]);
    std::vector<Duration> expected{100ms, 200ms, 300ms, 400ms};
    for (int attempt = 4; attempt < 20; ++attempt) expected.push_back(500ms);
    for (int attempt = 20; attempt <= 24; ++attempt) expected.push_back(1s);
    expected.push_back(100ms);
    EXPECT_EQ(pauses, expected);
    clock_.finish();
}

// A display that disappears for good while streamed: set-ups are retried without end, with a
// warning at the 1st, 11th, 21st ... failure; when it returns, one line says so.
TEST_F(CaptureThread, KeepsRetryingADisplayThatWentAwayAndSaysWhenItIsBack) {
    test::LogCapture log;
    screen_->add_runs({2s});
    at(1s, [&] { screen_->fail_setups(-1); });
    at(40s, [&] { screen_->fail_setups(0); });
    end_at(45s);
    auto handle = spawn_capture_thread(settings(false));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    ASSERT_TRUE(clock_.wait_parked());
    // Failures from 2.1 s: attempts 0 to 19 with growing pauses (9 s in all), then one a second
    // from 11.1 s: the last at 39.1 s is attempt 48, and the one at 40.1 s works.
    EXPECT_EQ(screen_->refused_setups(), 49);
    std::vector<std::string> lines;
    for (const auto& line : log.targeted_lines())
        if (line.find("capture: display") != std::string::npos) lines.push_back(line);
    const std::string failure = ": the display cannot be duplicated: the desktop is switching";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WARN corvane::capture: capture: display 3 is not available (attempt 1)" + failure,
                         "WARN corvane::capture: capture: display 3 is not available (attempt 11)" + failure,
                         "WARN corvane::capture: capture: display 3 is not available (attempt 21)" + failure,
                         "WARN corvane::capture: capture: display 3 is not available (attempt 31)" + failure,
                         "WARN corvane::capture: capture: display 3 is not available (attempt 41)" + failure,
                         "INFO corvane::capture: capture: display 3 is back",
                     }));
    clock_.finish();
}

// Without `keep_trying` a display that cannot be duplicated fails the start at once.
TEST_F(CaptureThread, AFailedFirstSetUpFailsTheStart) {
    screen_->fail_setups(-1);
    auto handle = spawn_capture_thread(settings(false));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().chain_text(), "the display cannot be duplicated: the desktop is switching");
    EXPECT_EQ(screen_->refused_setups(), 1);
    EXPECT_EQ(threads_named("corvane-capture"), 0) << "the thread ended before its failure was reported";
}

// With `keep_trying` the start waits through retries (100, 200, 300 ms) and gets the capture.
TEST_F(CaptureThread, KeepTryingWaitsForADisplayThatComesBack) {
    screen_->fail_setups(3);
    end_at(5s);
    auto handle = spawn_capture_thread(settings(true));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    EXPECT_EQ(screen_->setups(), (std::vector<Duration>{600ms}));
    ASSERT_TRUE(clock_.wait_parked());
    EXPECT_EQ(frames_.load(), 1);
    clock_.finish();
}

// With `keep_trying` and a display that never comes: the start fails with the set-up's error
// after twenty retries (21 attempts, 9 s of pauses); no thread is left behind that could later
// feed the stream.
TEST_F(CaptureThread, KeepTryingGivesUpAfterTwentyRetries) {
    test::LogCapture log;
    screen_->fail_setups(-1);
    auto handle = spawn_capture_thread(settings(true));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().chain_text(), "the display cannot be duplicated: the desktop is switching");
    EXPECT_EQ(screen_->refused_setups(), 21);
    EXPECT_EQ(clock_.now() - clock_.start(), 9s);
    EXPECT_EQ(threads_named("corvane-capture"), 0);
    EXPECT_EQ(frames_.load(), 0);
    std::size_t warnings = 0;
    for (const auto& line : log.targeted_lines()) warnings += line.find("is not available") != std::string::npos;
    EXPECT_EQ(warnings, 2u) << "attempts 1 and 11";
}

// A start that is retrying gives up as soon as its stream is not wanted any more: a newer
// rebuild was asked, or the session is gone.
TEST_F(CaptureThread, KeepTryingGivesUpWhenTheStreamIsNotWanted) {
    for (const bool session_ends : {false, true}) {
        SCOPED_TRACE(session_ends);
        screen_->fail_setups(-1);
        const int refused_before = screen_->refused_setups();
        auto s = settings(true);
        at(clock_.now() - clock_.start() + 250ms, [&] {
            if (session_ends) stream_switch_.reset();
            else stream_switch_->request_switch(SWITCH_REBUILD);
        });
        auto handle = spawn_capture_thread(std::move(s));
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().chain_text(),
                  "given up: not wanted any more: the display cannot be duplicated: the desktop is switching");
        // Attempts at 0, 100 and 300 ms; the third finds the stream superseded.
        EXPECT_EQ(screen_->refused_setups() - refused_before, 3);
        EXPECT_EQ(threads_named("corvane-capture"), 0);
        stream_switch_ = std::make_shared<StreamSwitch>();
    }
}

// The capture-test tool's twin has no session: a failing start is never taken as superseded.
TEST_F(CaptureThread, TheToolsTwinIsNeverSuperseded) {
    screen_->fail_setups(2);
    end_at(5s);
    auto s = settings(true);
    s.session.reset();
    auto handle = spawn_test_capture_thread(std::move(s));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    ASSERT_TRUE(clock_.wait_parked());
    clock_.finish();
}

// Stopping ends a thread that waits between set-ups at once, not after its pause.
TEST_F(CaptureThread, DroppingTheHandleEndsTheThreadWhilePaused) {
    screen_->add_runs({2s});
    at(1s, [&] { screen_->fail_setups(-1); });
    end_at(3600s);
    auto handle = spawn_capture_thread(settings(false));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(clock_.wait_parked());
    EXPECT_EQ(threads_named("corvane-capture"), 1);
    handle->stop();
    EXPECT_EQ(threads_named("corvane-capture"), 0);
}

TEST_F(CaptureThread, RegionAndStatisticsCellsAreShared) {
    end_at(1s);
    auto s = settings(false);
    s.region = RegionRect{0.25, 0.25, 0.5, 0.5};
    auto handle = spawn_capture_thread(std::move(s));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(clock_.wait_parked());
    auto& shared = handle->shared();
    {
        const std::lock_guard lock(shared.region_mutex);
        EXPECT_EQ(shared.region, (RegionRect{0.25, 0.25, 0.5, 0.5}));
    }
    const auto stats = take_capture_stats(shared);
    EXPECT_EQ(stats.changes, 1u);
    EXPECT_EQ(stats[FrameReason::AtOnce].frames, 1u);
    EXPECT_EQ(take_capture_stats(shared), CaptureStats{}) << "taken twice: zero the second time";
    set_capture_region(shared, std::nullopt);
    EXPECT_TRUE(shared.repaint.load());
    EXPECT_TRUE(pointer_report(shared).updated_at);
    clock_.finish();
}

}  // namespace
}  // namespace corvane::host
