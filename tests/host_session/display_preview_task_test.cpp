// The display preview task's pacing, on virtual time: rounds, intervals, wake-ups and the end.

#include <gtest/gtest.h>

#include <stdexcept>

#include "corvane/base/runtime.hpp"
#include "session/control_loop.hpp"
#include "session/display_preview_task.hpp"
#include "session_fakes.hpp"
#include "virtual_time.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::SessionWorld;
using testing::VirtualTime;

// One round as the task ran it: when it started (ms since the start), the settings it was given
// and how many displays' pictures it was handed from the round before.
struct Round {
    std::int64_t at_ms = 0;
    std::optional<PreviewSettings> settings;
    std::size_t pictures = 0;
    friend bool operator==(const Round&, const Round&) = default;
};

// Fixture that gives the task a virtual clock and a recording round in place of the real one, so a
// test compares a list of start times and nothing really waits.
class DisplayPreviewTask : public ::testing::Test {
protected:
    // Without this flag the task would run no rounds, as the test on a client that did not offer
    // displays shows.
    DisplayPreviewTask() { session().state.displays_offered = true; }

    HostSession& session() { return *made_.session; }

    // Runs the task until it ends or time ends; whether it ended by itself.
    bool run() {
        DisplayPreviewPacing pacing;
        pacing.clock = time_.clock();
        pacing.round = [this](WindowSession&, DisplayPreviewState state) {
            // Recorded before time advances, so `at_ms` is the round's start, and before anything
            // is added, so `pictures` counts what earlier rounds left.
            rounds_.push_back({time_.elapsed_ms(), state.settings, state.pictures.size()});
            time_.advance(round_time_);
            // `rounds_` already holds this round, so the number compared counts from 1. The throw
            // comes before the state is returned, so this round's pictures are lost.
            if (fail_round_at_ == rounds_.size()) throw std::runtime_error("the round failed");
            // The round's own number is the key, so each finished round adds one entry: the third
            // in an unbroken run is handed 2.
            state.pictures[static_cast<std::uint32_t>(rounds_.size())] = {};
            return state;
        };
        return runtime_.block_on(time_.run(run_display_previews(made_.session, std::move(pacing))));
    }

    // The client's `displayPreviews`, through the control loop's dispatch.
    void previews_at(Clock::duration after, protocol::DisplayPreviewRequest request) {
        // The request is captured by value because the closure runs later, inside `run()`, when
        // the caller's argument is gone.
        time_.at(after, [this, request]() -> asio::awaitable<void> {
            protocol::ControlMessage message = request;
            co_await dispatch_control(session(), std::move(message));
        });
    }

    // The end sequence's first step.
    void end_at(Clock::duration after) {
        time_.at(after, [this]() -> asio::awaitable<void> {
            {
                // The flag is set before the wake-up, so a woken task finds it, and the braces
                // release the mutex before anyone is woken.
                const std::lock_guard lock(session().mutex);
                session().state.ended = true;
            }
            session().preview_wakeup.wake_all();
            co_return;
        });
    }

    // Declaration order matters here: `made_` is built from `world_` and `runtime_`, so both have
    // to come first.
    Runtime runtime_{{.flavour = RuntimeFlavour::CurrentThread, .name = "test-previews"}};
    SessionWorld world_;
    NewHostSession made_ = world_.record(runtime_);
    VirtualTime time_{30s};
    std::vector<Round> rounds_;
    Clock::duration round_time_ = 0ms;
    // Number of the round that throws, counted from 1; 0 matches no round.
    std::size_t fail_round_at_ = 0;
};

const PreviewSettings kEvery500{.max_width = 200, .interval = 500ms};

TEST_F(DisplayPreviewTask, WhileOffARoundRunsEveryTwoAndAHalfSecondsWithoutSettings) {
    time_.set_end_of_time(8s);
    EXPECT_FALSE(run());
    // The next round would be due at 10000 ms, past the 8 s end, so `run()` gives false: time
    // ended before the task did.
    EXPECT_EQ(rounds_, (std::vector<Round>{{0, std::nullopt, 0}, {2500, std::nullopt, 1}, {5000, std::nullopt, 2},
                                          {7500, std::nullopt, 3}}));
}

TEST_F(DisplayPreviewTask, RoundsFollowTheEndOfThePreviousOneByTheInterval) {
    time_.set_end_of_time(2200ms);
    session().state.preview_settings = kEvery500;
    round_time_ = 200ms;
    EXPECT_FALSE(run());
    // 200 ms of round plus 500 ms of waiting makes 700 ms from start to start; a fifth round would
    // be due at 2800 ms.
    EXPECT_EQ(rounds_, (std::vector<Round>{{0, kEvery500, 0}, {700, kEvery500, 1}, {1400, kEvery500, 2},
                                          {2100, kEvery500, 3}}));
}

TEST_F(DisplayPreviewTask, ADisplayPreviewsMessageEndsTheWaitAndEveryPictureIsSentAgain) {
    time_.set_end_of_time(4s);
    previews_at(1000ms, {.enabled = true, .max_width = 200, .interval_ms = 500});
    previews_at(1200ms, {.enabled = true, .max_width = 200, .interval_ms = 500});  // the same again
    previews_at(1300ms, {.enabled = false});
    EXPECT_FALSE(run());
    // Each message drops the kept pictures and starts a round at once, even the repeat at 1200 ms.
    // After previews go off at 1300 ms the wait is 2500 ms again, which gives 3800 ms and the one
    // picture kept since.
    EXPECT_EQ(rounds_, (std::vector<Round>{{0, std::nullopt, 0},
                                           {1000, kEvery500, 0},
                                           {1200, kEvery500, 0},
                                           {1300, std::nullopt, 0},
                                           {3800, std::nullopt, 1}}));
}

TEST_F(DisplayPreviewTask, AMessageThatArrivesDuringARoundStartsTheNextRightAfterIt) {
    time_.set_end_of_time(1s);
    // The first round covers 0 to 300 ms, so the message at 100 ms falls inside it. The second
    // ends at 600 ms and a third would be due at 1100 ms, after the end of time.
    round_time_ = 300ms;
    previews_at(100ms, {.enabled = true, .max_width = 200, .interval_ms = 500});
    EXPECT_FALSE(run());
    EXPECT_EQ(rounds_, (std::vector<Round>{{0, std::nullopt, 0}, {300, kEvery500, 0}}))
        << "the wake-up came while the round ran; the wait after it ends at once";
}

TEST_F(DisplayPreviewTask, AClientThatDidNotOfferDisplaysGetsNoRounds) {
    session().state.displays_offered = false;
    previews_at(1000ms, {.enabled = true});
    // The end comes before the fixture's 30 s limit, so a true result means the task ended by
    // itself.
    end_at(20s);
    EXPECT_TRUE(run());
    EXPECT_TRUE(rounds_.empty());
}

TEST_F(DisplayPreviewTask, AtTheSessionsEndTheTaskEndsWithoutWaitingForItsInterval) {
    // With a 10 s interval, a task that slept through the wake-up would end far later than 600 ms.
    session().state.preview_settings = PreviewSettings{.max_width = 320, .interval = 10s};
    end_at(600ms);
    EXPECT_TRUE(run());
    EXPECT_EQ(time_.elapsed_ms(), 600);
    EXPECT_EQ(rounds_.size(), 1u);
    EXPECT_EQ(made_.session.use_count(), 1) << "the task let go of its share";
}

TEST_F(DisplayPreviewTask, ARoundThatFailsLeavesTheNextOneNoPictures) {
    time_.set_end_of_time(3s);
    session().state.preview_settings = PreviewSettings{.max_width = 320, .interval = 1s};
    fail_round_at_ = 2;
    EXPECT_FALSE(run());
    // The second round is handed the first one's picture and then fails, so the third starts from
    // none. The failure leaves the settings and the 1 s interval as they were.
    EXPECT_EQ(rounds_, (std::vector<Round>{{0, PreviewSettings{320, 1s}, 0},
                                           {1000, PreviewSettings{320, 1s}, 1},
                                           {2000, PreviewSettings{320, 1s}, 0}}));
}

// A host that streams the test pattern gives out no picture of its displays, whatever the client
// asks: its rounds run as with previews off, and keep only the display list current.
TEST_F(DisplayPreviewTask, ATestPatternHostsRoundsTakeNoPictures) {
    HostOptions options = *session().options;
    options.source = CaptureSource::TestPattern;
    // The session holds its options as shared and const, so a changed copy replaces them as a
    // whole.
    session().options = std::make_shared<const HostOptions>(options);
    time_.set_end_of_time(3s);
    previews_at(1000ms, {.enabled = true, .max_width = 200, .interval_ms = 500});
    EXPECT_FALSE(run());
    // The message still wakes the task at 1000 ms, but the round gets no settings. The next one
    // would be due at 3500 ms, which shows the interval is the one for previews off.
    EXPECT_EQ(rounds_, (std::vector<Round>{{0, std::nullopt, 0}, {1000, std::nullopt, 0}}));
}

}  // namespace
}  // namespace corvane::host
