// The session supervisor's ticks on a given clock: the put-away state, the idle limit, lost
// devices and failing frames on the graphics card, the statistics line with the client's
// `stats`, and the bit rate's raises.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/session_start.hpp"
#include "session/session_supervisor.hpp"
#include "session_fakes.hpp"
#include "stream_fakes.hpp"
#include "support/log_capture.hpp"
#include "video/capture_shared.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEncoder;
using testing::SessionWorld;

// Each test drives tick with instants counted from start_, so minutes of session time pass without
// waiting. The effects are then read from the control queue, the captured log and the session's
// state.
class SessionSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces any earlier session, so tests that loop over cases call SetUp again to get a
        // new session with an empty queue.
        made_.emplace(world_.record(runtime_));
        // Creating the session stamps the real time, which may be slightly later than start_. Left
        // so, a tick at exactly start_ plus the limit could fall short of it and the session would
        // not end.
        session().last_input.value = start_;
    }

    HostSession& session() { return *made_->session; }
    SessionState& state() { return made_->session->state; }

    SessionSupervisor supervisor() { return SessionSupervisor(made_->session, start_); }

    // The control messages queued so far, decoded, and whether a close marker followed them.
    std::vector<protocol::ControlMessage> sent(bool* closed = nullptr) {
        std::vector<protocol::ControlMessage> messages;
        // This empties the queue, so each call returns only what was queued since the one before.
        // Reading goes on past a close marker, and a message behind it would be returned as well.
        while (auto item = made_->queues.control.try_recv()) {
            if (std::holds_alternative<ControlQueueItem::Close>(item->item)) {
                // Only ever set to true, so the caller has to start with false.
                if (closed) *closed = true;
                continue;
            }
            auto decoded = protocol::decode_control(std::get<ControlQueueItem::Message>(item->item).bytes);
            // A message that cannot be decoded fails the test here and is left out of the result.
            EXPECT_TRUE(decoded);
            if (decoded) messages.push_back(std::move(*decoded));
        }
        return messages;
    }

    // Lines pile up over the whole test, including those of earlier sessions in a loop, so back()
    // is the newest one. Other log targets are skipped.
    std::vector<std::string> session_lines() const {
        std::vector<std::string> lines;
        for (const auto& event : recorder_.events()) {
            if (event.target == "corvane::session") lines.push_back(event.message);
        }
        return lines;
    }

    test::LogCapture recorder_;
    Runtime runtime_{{.name = "test-supervisor", .workers = 1}};
    SessionWorld world_;
    // Optional because the session is only made in SetUp, and because SetUp can then replace it.
    std::optional<NewHostSession> made_;
    const Clock::time_point start_ = Clock::now();
};

TEST_F(SessionSupervisorTest, WritesTheStatisticsLineAndSendsStats) {
    auto encoder = std::make_shared<RecordingEncoder>(world_.log);
    state().stream = testing::idle_stream(encoder);
    state().stream_description = protocol::StreamDescription{.codec = "hevc", .width = 1920, .height = 1080};
    // With the rate already at its target there is nothing to raise, so the tick's work here is
    // the statistics alone.
    state().bitrate.current = state().bitrate.target;
    FrameStatistics& frames = state().frames;
    // The window is 2 s long: 60 frames give 30.0 fps, 1,250,000 bytes x 8 / 2 s give 5000 kbps,
    // and 300 ms over 60 frames give 5.0 ms of encoding. The 50,000 preview bytes further down
    // become 200 kbps the same way.
    frames.frames_sent = 60;
    frames.bytes_sent = 1'250'000;
    frames.drops = 2;
    frames.encode_sum = 300.0;
    // Sums in the order of the printed line: grab, scale, copy, queue, input, encode, send.
    // Divided by 60 frames they are 1.0, 0.5, 0.2, 0.1, 0.0, 5.0 and 2.0, together 8.8 ms.
    frames.step_sums = {60.0, 30.0, 12.0, 6.0, 0.0, 300.0, 120.0};
    frames.slowest = 14.3;
    state().preview_bytes = 50'000;
    state().client_stats = protocol::StatsReport{.fps = 59.5, .codec_ms = 3.3};
    {
        CaptureShared& capture = state().stream->capture.shared();
        // The capture's statistics have a mutex of their own. It is released at the end of the
        // block, before the tick has to read them.
        const std::lock_guard lock(capture.stats_mutex);
        capture.stats.changes = 50;
        capture.stats.repeats = 10;
        // Latencies are sums too, printed as means: 80 / 40 = 2.0 and 50 / 5 = 10.0, and the late
        // time as 6 / 4 waits = 1.5. Changes and repeats are divided by the 2 s, but the frame and
        // wait counts are printed as they are.
        capture.stats[FrameReason::AtOnce] = {.frames = 40, .latency_ms = 80.0};
        capture.stats[FrameReason::Stale] = {.frames = 5, .latency_ms = 50.0};
        capture.stats.waits = 4;
        capture.stats.late_sum_ms = 6.0;
        capture.stats.late_max_ms = 3.0;
    }

    SessionSupervisor watch = supervisor();
    ASSERT_TRUE(watch.tick(start_ + 2s));

    EXPECT_EQ(session_lines(),
              (std::vector<std::string>{
                  "stats: 1920x1080 hevc, 30.0 fps, 5000 kbps, encode 5.0 ms, dropped 2, rtt 0 ms via relay, "
                  "previews 200 kbps | host ms: grab 1.0, scale 0.5, copy 0.2, queue 0.1, input 0.0, encode 5.0, "
                  "send 2.0 = 8.8 (slowest 14.3) | screen: 25 changes/s, 5 repeats/s; frames: 40 at once (2.0) "
                  "5 stale (10.0); waits 4 late 1.5 (latest 3.0) | client: 59.5 fps, decode 3.3 ms, frame age 0.0 ms"}));
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<protocol::StatsReport>(messages[0]),
              (protocol::StatsReport{.fps = 30.0, .kbps = 5000.0, .frames_dropped = 2, .codec_ms = 5.0}));

    // The window's counters start again; the measured rates stay.
    EXPECT_EQ(frames.frames_sent, 0u);
    EXPECT_EQ(frames.bytes_sent, 0u);
    EXPECT_EQ(frames.drops, 0u);
    EXPECT_EQ(frames.encode_sum, 0.0);
    EXPECT_EQ(frames.step_sums, (std::array<double, 7>{}));
    EXPECT_EQ(frames.slowest, 0.0);
    EXPECT_EQ(state().preview_bytes, 0u);
    EXPECT_DOUBLE_EQ(frames.last_fps, 30.0);
    EXPECT_DOUBLE_EQ(frames.last_kbps, 5000.0);

    // A quiet window: no host part, no screen part, and no codecMs in `stats`.
    ASSERT_TRUE(watch.tick(start_ + 3s));
    EXPECT_EQ(session_lines().back(),
              "stats: 1920x1080 hevc, 0.0 fps, 0 kbps, encode 0.0 ms, dropped 0, rtt 0 ms via relay"
              " | client: 59.5 fps, decode 3.3 ms, frame age 0.0 ms");
    const auto quiet = sent();
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(std::get<protocol::StatsReport>(quiet[0]),
              (protocol::StatsReport{.fps = 0.0, .kbps = 0.0, .frames_dropped = 0}));
}

// Without a stream the tick neither reports nor resets anything, so what was counted before the
// first stream is not lost.
TEST_F(SessionSupervisorTest, SaysNothingBeforeTheFirstStream) {
    state().frames.frames_sent = 5;
    state().preview_bytes = 100;
    SessionSupervisor watch = supervisor();
    ASSERT_TRUE(watch.tick(start_ + 1s));
    EXPECT_TRUE(session_lines().empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(state().frames.frames_sent, 5u);  // the counters keep growing
}

TEST_F(SessionSupervisorTest, RaisesTheBitRateOncePerSecondAfterThreeQuietSeconds) {
    auto encoder = std::make_shared<RecordingEncoder>(world_.log);
    state().stream = testing::idle_stream(encoder);
    state().stream_description = protocol::StreamDescription{.codec = "hevc", .width = 1280, .height = 720};
    state().bitrate.current = 1'000'000;
    state().bitrate.target = 4'423'680;
    // last_drop holds seconds as a floating-point number and not a time_point, so start_ is
    // converted the same way before the two are compared.
    state().bitrate.last_drop = seconds_since_origin(start_);

    SessionSupervisor watch = supervisor();
    std::vector<std::int64_t> raises;
    std::int64_t previous = 1'000'000;
    // Each raise is the old rate x 1.08 + 1, cut to a whole number: 1,000,000 gives 1,080,001,
    // then 1,166,402, then 1,259,715. About twenty such steps reach the target, which the 30 s of
    // ticks leave room for.
    for (int tick = 1; tick <= 60; ++tick) {
        // Ticks half a second apart: raises need a full second between them.
        ASSERT_TRUE(watch.tick(start_ + std::chrono::milliseconds(500 * tick)));
        const std::int64_t current = state().bitrate.current;
        // Covers the ticks up to 2.5 s. The sixth falls on exactly 3 s, where rounding could tip
        // the comparison, so it is not pinned here.
        if (tick <= 5) {
            EXPECT_EQ(current, 1'000'000) << "raised " << tick * 0.5 << " s after the drop";
        }
        if (current != previous) {
            const double since_drop =
                seconds_since_origin(start_ + std::chrono::milliseconds(500 * tick)) - state().bitrate.last_drop;
            EXPECT_GT(since_drop, 3.0);
            raises.push_back(current);
            previous = current;
        }
        // The description starts with bit rate 0 and has to follow every raise, since that is the
        // value the session's status reports.
        EXPECT_EQ(state().stream_description->bitrate, raises.empty() ? 0 : raises.back());
    }
    ASSERT_GE(raises.size(), 4u);
    EXPECT_EQ((std::vector<std::int64_t>(raises.begin(), raises.begin() + 3)),
              (std::vector<std::int64_t>{1'080'001, 1'166'402, 1'259'715}));
    // The last step is cut off at the target: a full 8 percent more would have gone past
    // 4,423,680.
    EXPECT_EQ(raises.back(), 4'423'680);

    std::vector<std::string> told;
    for (const auto& event : world_.log->events()) {
        if (event.starts_with("bitrate ")) told.push_back(event);
    }
    // The encoder has to hear of each raise exactly once, or its rate and bitrate.current would
    // drift apart.
    ASSERT_EQ(told.size(), raises.size());
    EXPECT_EQ(told.front(), "bitrate 1080001");
    EXPECT_EQ(told.back(), "bitrate 4423680");
    // Raises are not logged.
    for (const auto& line : session_lines()) EXPECT_TRUE(line.starts_with("stats: ")) << line;
}

TEST_F(SessionSupervisorTest, EndsASessionWithoutInputAfterTheIdleMinutes) {
    struct Case {
        std::uint32_t minutes;
        std::string reason;
    };
    // Two limits, because the reason sent to the client has a singular and a plural form, while
    // the log line always says "minute(s)".
    const Case cases[] = {{1, "no input for 1 minute"}, {2, "no input for 2 minutes"}};
    for (const Case& c : cases) {
        SetUp();
        world_.privacy->idle = c.minutes;
        SessionSupervisor watch = supervisor();
        const auto limit = std::chrono::minutes(c.minutes);
        // One second before the limit the session goes on; at exactly the limit tick returns
        // false, having queued the Bye and then the close marker.
        ASSERT_TRUE(watch.tick(start_ + limit - 1s));
        EXPECT_TRUE(sent().empty());
        EXPECT_FALSE(watch.tick(start_ + limit));
        bool closed = false;
        const auto messages = sent(&closed);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(std::get<protocol::Bye>(messages[0]).reason, c.reason);
        EXPECT_TRUE(closed);
        EXPECT_EQ(session_lines().back(), fmt::format("session: no input for {} minute(s): ending it", c.minutes));
    }
}

TEST_F(SessionSupervisorTest, KeepsSessionsWithoutALimitOrAlreadyEndingAndNeverOverflowsTheLimit) {
    struct Case {
        std::uint32_t minutes;
        bool ended;
        std::chrono::seconds idle;
    };
    // A limit wrapped to 44 s would end the third session after 100 s without input. The largest
    // value is about 2.6e11 s, which no longer fits a signed 64-bit count of nanoseconds, so
    // turning it into a fine-grained duration must not overflow either.
    const Case cases[] = {
        {0, false, std::chrono::hours(1000)},  // no limit
        {1, true, std::chrono::minutes(5)},    // the end sequence has begun already
        // 71,582,789 minutes are 4,294,967,340 s: 44 s in 32 bits.
        {71'582'789, false, std::chrono::seconds(100)},
        {std::numeric_limits<std::uint32_t>::max(), false, std::chrono::hours(1000)},
    };
    for (const Case& c : cases) {
        SetUp();
        world_.privacy->idle = c.minutes;
        // A session that is already ending is left alone although it is far past its limit: tick
        // returns true and queues no second Bye.
        state().ended = c.ended;
        SessionSupervisor watch = supervisor();
        EXPECT_TRUE(watch.tick(start_ + c.idle)) << c.minutes;
        EXPECT_TRUE(sent().empty()) << c.minutes;
    }
    // A clock that went backwards counts as no time at all.
    SetUp();
    world_.privacy->idle = 1;
    SessionSupervisor watch = supervisor();
    EXPECT_TRUE(watch.tick(start_ - std::chrono::hours(1)));
}

TEST_F(SessionSupervisorTest, APutAwayDesktopSessionIsNotIdle) {
    world_.privacy->idle = 1;
    // A desktop client, paused video and preview settings together make a session put away. The
    // Android test below changes only the first of them and is ended after the minute.
    state().desktop_client = true;
    state().video_paused = true;
    state().preview_settings = PreviewSettings{};
    SessionSupervisor watch = supervisor();
    for (int minute = 1; minute <= 5; ++minute) {
        ASSERT_TRUE(watch.tick(start_ + std::chrono::minutes(minute)));
        // Each tick in this state moves last_input to its own time, so the one-minute limit is
        // never reached in these five minutes.
        EXPECT_EQ(session().last_input.value, start_ + std::chrono::minutes(minute));
    }
    EXPECT_TRUE(state().put_away);
    EXPECT_EQ(session_lines(), (std::vector<std::string>{"session: put away by the client (video paused, small "
                                                         "pictures instead); not ended for idleness meanwhile"}));

    // Previews off: idleness counts from the last put-away tick.
    state().preview_settings.reset();
    ASSERT_TRUE(watch.tick(start_ + 5min + 30s));
    // The last put-away tick was at 5 min, so 5:30 and 5:50 are 30 s and 50 s of idleness and 6:00
    // is the full minute that ends the session. The second of these ticks must not log the change
    // again.
    ASSERT_TRUE(watch.tick(start_ + 5min + 50s));
    EXPECT_FALSE(state().put_away);
    EXPECT_EQ(session_lines().back(), "session: no longer put away; idleness counts from now");
    EXPECT_EQ(session_lines().size(), 2u);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(watch.tick(start_ + 6min));
}

TEST_F(SessionSupervisorTest, AnAndroidClientWithPreviewsIsNotPutAway) {
    world_.privacy->idle = 1;
    state().desktop_client = false;
    state().video_paused = true;
    state().preview_settings = PreviewSettings{};
    SessionSupervisor watch = supervisor();
    // No input since start_ and no put-away state, so the first tick at the limit already ends it.
    EXPECT_FALSE(watch.tick(start_ + 1min));
    EXPECT_FALSE(state().put_away);
    EXPECT_EQ(session_lines(), (std::vector<std::string>{"session: no input for 1 minute(s): ending it"}));
}

// The request the pipeline thread would take now, or none.
std::optional<SwitchTicket> taken_request(HostSession& session) {
    // Asked first so that the wait below is only entered when there is a request to take.
    if (!session.stream_switch.switch_pending()) return std::nullopt;
    auto request = session.stream_switch.wait_switch_request();
    // A request of another kind also counts as none, though it has been taken by then.
    if (auto* ticket = std::get_if<SwitchTicket>(&request)) return *ticket;
    return std::nullopt;
}

TEST_F(SessionSupervisorTest, ARemovedPutAsideEncoderDeviceAsksForANewSetUp) {
    // Filled in by removable_gpu_device and not owned here. The device lives in the put-aside
    // encoder, and this pointer only serves to mark it as removed later.
    testing::RemovableDevice* device = nullptr;
    session().put_aside_encoder.value = PutAsideEncoder{.device = testing::removable_gpu_device(device)};
    SessionSupervisor watch = supervisor();
    ASSERT_TRUE(watch.tick(start_ + 1s));
    EXPECT_FALSE(taken_request(session()));
    device->removed = true;
    ASSERT_TRUE(watch.tick(start_ + 2s));
    // An ordinary request, with neither rebuild nor send_stream: the lost device belonged to the
    // encoder kept aside, not to a running stream. Nothing is logged for it.
    EXPECT_EQ(taken_request(session()), (SwitchTicket{.ticket = 1}));
    EXPECT_TRUE(session_lines().empty());
}

TEST_F(SessionSupervisorTest, FailingCardFramesGoThroughMemoryAndALostDeviceRebuilds) {
    testing::RemovableDevice* device = nullptr;
    auto encoder = std::make_shared<RecordingEncoder>(world_.log);
    state().stream = testing::idle_stream(encoder, testing::removable_gpu_device(device));
    SessionSupervisor watch = supervisor();
    ASSERT_TRUE(watch.tick(start_ + 1s));
    EXPECT_FALSE(taken_request(session()));

    // The device goes: a rebuild that sends the new stream, once while it is pending.
    device->removed = true;
    ASSERT_TRUE(watch.tick(start_ + 2s));
    // The device is still gone at this tick, but a rebuild is already pending, so there is no
    // second log line and no second request.
    ASSERT_TRUE(watch.tick(start_ + 3s));
    EXPECT_EQ(session_lines(),
              (std::vector<std::string>{"session: the graphics card's device was lost; starting the stream again"}));
    EXPECT_EQ(taken_request(session()), (SwitchTicket{.ticket = 1, .rebuild = true, .send_stream = true}));
    // The first switch has to be finished before the next part, so that the new trouble leads to a
    // request of its own with ticket 2.
    session().stream_switch.finish_switch(1, SwitchOutcome::Succeeded);

    // Frames on the card fail too: that wins, and frames go through memory from now on.
    state().stream->capture.shared().gpu_frames_failed = true;
    ASSERT_TRUE(watch.tick(start_ + 4s));
    EXPECT_EQ(session_lines().back(),
              "session: frames on the graphics card do not work here after all; they go through memory from now on");
    EXPECT_TRUE(state().memory_frames);
    EXPECT_EQ(taken_request(session()), (SwitchTicket{.ticket = 2, .rebuild = true, .send_stream = true}));
}

TEST_F(SessionSupervisorTest, TheTaskTicksAtOnceAndEndsAfterItsBye) {
    world_.privacy->idle = 1;
    const Clock::time_point later = start_ + 2min;
    std::function<Clock::time_point()> clock = [later] { return later; };
    // The given clock stands still at two minutes after the last input, past the one-minute limit.
    // With an hour between ticks, the task can finish within 20 s only if it ticks once before its
    // first wait and stops when that tick returns false.
    const bool ended = runtime_.block_on(
        finishes_within(20s, supervise_session(made_->session, SupervisorTimes{.tick = std::chrono::hours(1)}, clock)));
    EXPECT_TRUE(ended);
    bool closed = false;
    const auto messages = sent(&closed);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<protocol::Bye>(messages[0]).reason, "no input for 1 minute");
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace corvane::host
