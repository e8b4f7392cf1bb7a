// The session's video sender over a real link session on loopback: which frames go, their
// numbers, and what a frame the link drops does to the bit rate, on a scripted clock.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "link/testing/session_pair.hpp"
#include "session/session_start.hpp"
#include "session/video_sender.hpp"
#include "session_fakes.hpp"
#include "stream_fakes.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::RecordingEncoder;
using testing::SessionWorld;

// The link keeps at most this many frames in flight; held frames never leave it.
constexpr int kFramesInFlight = static_cast<int>(link::kDefaultMaxVideoFrames);

// Gives the scripted instants one per call, then the last one again.
class ScriptedClock {
public:
    // The script must hold at least one instant: with an empty list, size() - 1 wraps around to a
    // huge number and operator() would read past the end.
    explicit ScriptedClock(std::vector<Clock::time_point> times) : times_(std::move(times)) {}
    Clock::time_point operator()() {
        // The sender may read the clock from a runtime thread, so the position moves under a lock.
        const std::lock_guard lock(mutex_);
        // The position keeps counting past the end while the index is clamped: with two instants,
        // calls get 0, 1, 1, 1. A test that needs one fixed time can therefore pass a single
        // instant.
        const std::size_t index = std::min(next_++, times_.size() - 1);
        return times_[index];
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::size_t next_ = 0;
};

// Builds a frame that can be recognised at the client: the tag goes into the last payload byte and
// is added to the capture time. The payload keeps only the low 8 bits, so tags must stay below 256
// to be distinct there. Only keyframes carry the three parameter sets.
EncodedFrame encoded(bool keyframe, std::uint64_t tag, Clock::time_point produced_at = {}) {
    EncodedFrame frame;
    frame.keyframe = keyframe;
    if (keyframe) frame.parameter_sets = {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}};
    frame.payload = {0, 0, 0, 3, 0x26, 0x01, static_cast<std::uint8_t>(tag)};
    frame.produced_at = produced_at;
    frame.capture_time_us = 1'700'000'000'000'000 + tag;
    frame.encode_ms = 4.0;
    frame.width = 1920;
    frame.height = 1080;
    return frame;
}

// Tests set up the session state, queue frames, and then call run_sender, which does all the
// sending in one go. Nothing reaches the link before that call, so state and hold_ can be set in
// any order ahead of it.
class VideoSenderOverLink : public ::testing::Test {
protected:
    // The hook captures this and reads hold_ for the frames it is asked about, so hold_ must be
    // declared before pair_: it is then ready before the pair exists and outlives it. While hold_
    // is false the hook returns the default fate.
    VideoSenderOverLink()
        : pair_(runtime_, link::testing::SessionPairOptions{
                              .relay = false,
                              .video_hook = [this](const link::QueuedFrame&) {
                                  link::VideoStreamFate fate;
                                  if (hold_.load()) fate.kind = link::VideoStreamFate::Kind::Hold;
                                  return fate;
                              },
                              .leave_host_events = true,
                          }) {}

    void SetUp() override {
        ASSERT_TRUE(pair_.open());
        // The session needs the opened link, which is why made_ is an optional filled here and not
        // in the constructor.
        made_.emplace(new_host_session(runtime_, pair_.host.session, world_.shared_options(), world_.shared_services()));
        // Cleared so that a true value at the end of a test can only come from what the test did.
        session().keyframe_wanted->store(false);
        const std::lock_guard lock(session().mutex);
        // Makes build 1 the running one, so frames queued with generation 1 pass the sender's
        // build check.
        session().state.stream_generation = 1;
    }

    // Valid only after SetUp has filled made_.
    HostSession& session() { return *made_->session; }

    // A failed ASSERT here leaves only this helper: the failure is recorded, but the calling test
    // goes on.
    void queue(std::uint64_t generation, EncodedFrame frame) {
        ASSERT_TRUE(session().frame_queue.try_send(SessionFrame{generation, std::move(frame)}));
    }

    // The link takes and holds as many frames as it keeps in flight: every later frame drops.
    void fill_the_link(Clock::time_point produced_at) {
        // Nothing sets hold_ back, so the link stays full for the rest of the test.
        hold_ = true;
        queue(1, encoded(true, 0, produced_at));
        for (int i = 1; i < kFramesInFlight; ++i) queue(1, encoded(false, i, produced_at));
    }

    // Runs the sender over everything queued so far, to the queue's end.
    void run_sender(std::vector<Clock::time_point> times) {
        // Closing the queue lets the sender finish once it has drained what is there; otherwise
        // block_on would keep waiting for more frames. The receiving end is moved out below, so a
        // test can call this only once.
        made_->queues.frames.close();
        // std::function needs a copyable callable and ScriptedClock holds a mutex, so the script
        // lives behind a shared_ptr. Copies of the function then also share one position in the
        // script.
        std::function<Clock::time_point()> clock = [script = std::make_shared<ScriptedClock>(std::move(times))] {
            return (*script)();
        };
        runtime_.block_on(send_video_frames(std::move(made_->queues.frames), made_->session, std::move(clock)));
    }

    // The next `count` video frames the client receives, in order.
    std::vector<std::pair<protocol::VideoFrame, std::size_t>> client_frames(std::size_t count) {
        // Each decoded frame is paired with its size on the wire, so a test can compare the total
        // with the sender's byte count.
        std::vector<std::pair<protocol::VideoFrame, std::size_t>> frames;
        auto& events = *pair_.client.events;
        while (frames.size() < count) {
            // The 20 s limit applies to each event, not to the whole call. If no event comes, the
            // loop ends and the result is shorter than asked, so callers must check its size
            // before indexing.
            auto event = runtime_.block_on(events.recv_for(20s));
            if (!event || !*event) break;
            auto* video = std::get_if<link::LinkEvent::Video>(&(*event)->value);
            if (!video) continue;
            auto decoded = protocol::decode_video_frame(video->bytes);
            EXPECT_TRUE(decoded);
            if (!decoded) break;
            frames.emplace_back(std::move(*decoded), video->bytes.size());
        }
        return frames;
    }

    std::vector<std::string> dropped_lines(const test::LogCapture& recorder) const {
        std::vector<std::string> lines;
        for (const auto& line : recorder.targeted_lines()) {
            if (line.find("send dropped") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    // Order matters: pair_ is built from runtime_ and its hook reads hold_, and destruction runs
    // in reverse, so the session in made_ goes before the link and the runtime it uses.
    Runtime runtime_{{.name = "test-video", .workers = 2}};
    std::atomic<bool> hold_{false};
    link::testing::SessionPair pair_;
    SessionWorld world_;
    std::optional<NewHostSession> made_;
};

TEST_F(VideoSenderOverLink, SendsOnlyTheRunningBuildsFramesFromItsKeyframeOn) {
    {
        // The block releases the mutex before run_sender, because the sender works on the same
        // state while this thread waits for it.
        const std::lock_guard lock(session().mutex);
        session().state.stream_generation = 2;
        session().state.awaiting_keyframe = true;
    }
    queue(1, encoded(true, 1));   // an older build
    queue(2, encoded(false, 2));  // before the awaited keyframe
    queue(2, encoded(true, 3));
    queue(2, encoded(false, 4));
    queue(3, encoded(true, 5));  // another build than the running one
    EncodedFrame wide = encoded(false, 6);
    wide.width = 0x1'0780;  // the header keeps the low 16 bits
    queue(2, std::move(wide));
    run_sender({Clock::now()});

    const auto frames = client_frames(3);
    ASSERT_EQ(frames.size(), 3u);
    struct Expected {
        std::uint32_t number;
        std::uint64_t tag;
        bool keyframe;
        std::uint16_t width;
    };
    // Numbers count only the frames that pass the filter: tags 3, 4 and 6 become 0, 1 and 2, with
    // no gaps for tags 1, 2 and 5. The wide frame's 0x10780 is 65536 + 1920, so its low 16 bits
    // read 1920 again.
    const Expected expected[] = {{0, 3, true, 1920}, {1, 4, false, 1920}, {2, 6, false, 0x0780}};
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const protocol::VideoFrame& frame = frames[i].first;
        EXPECT_EQ(frame.frame_number, expected[i].number);
        EXPECT_EQ(frame.capture_time_us, 1'700'000'000'000'000 + expected[i].tag);
        EXPECT_EQ(frame.keyframe, expected[i].keyframe);
        EXPECT_EQ(frame.parameter_sets.size(), expected[i].keyframe ? 3u : 0u);
        EXPECT_EQ(frame.width, expected[i].width);
        EXPECT_EQ(frame.height, 1080);
        EXPECT_EQ(frame.payload, (std::vector<std::uint8_t>{0, 0, 0, 3, 0x26, 0x01,
                                                            static_cast<std::uint8_t>(expected[i].tag)}));
        bytes += frames[i].second;
    }

    EXPECT_TRUE(session().keyframe_wanted->load());  // the filtered frames asked for one
    const std::lock_guard lock(session().mutex);
    const SessionState& state = session().state;
    EXPECT_FALSE(state.awaiting_keyframe);
    EXPECT_EQ(state.frames.frames_sent, 3u);
    // The count covers the whole encoded message, header included, since it must equal the sizes
    // the client received.
    EXPECT_EQ(state.frames.bytes_sent, bytes);
    EXPECT_EQ(state.frames.drops, 0u);
    // Three sent frames at 4.0 ms each; the filtered ones add nothing.
    EXPECT_DOUBLE_EQ(state.frames.encode_sum, 12.0);
}

TEST_F(VideoSenderOverLink, DropsCutTheBitRateDownToTheFloor) {
    test::LogCapture recorder;
    auto encoder = std::make_shared<RecordingEncoder>(world_.log);
    {
        const std::lock_guard lock(session().mutex);
        // The stream wraps the recording encoder, so each bit rate given to it appears in
        // world_.log as a "bitrate" event.
        session().state.stream = testing::idle_stream(encoder);
        session().state.bitrate.current = 4'423'680;
        session().state.bitrate.target = 4'423'680;
        session().state.bitrate.floor = 1'000'000;
    }
    const Clock::time_point start = Clock::now();
    fill_the_link(start);
    // The sender reads the clock once per frame, so the held frames use up the first
    // kFramesInFlight instants and the drops line up with the times added below.
    std::vector<Clock::time_point> times(kFramesInFlight, start);
    // Six drops 0.6 s apart; the first cuts since no drop came before.
    for (int i = 0; i < 6; ++i) {
        queue(1, encoded(i == 0, 100 + i, start));
        times.push_back(start + std::chrono::milliseconds(600 * i));
    }
    run_sender(std::move(times));

    std::vector<std::string> bitrates;
    for (const auto& event : world_.log->events()) {
        if (event.starts_with("bitrate ")) bitrates.push_back(event);
    }
    // Each cut keeps 70 percent, rounded down: 4423680 gives 3096576, then 2167603, 1517322 and
    // 1062125. The fifth would give 743487 and is raised to the floor of 1000000. The sixth drop
    // finds the rate already at the floor, so it brings neither an encoder call nor a log line.
    EXPECT_EQ(bitrates, (std::vector<std::string>{"bitrate 3096576", "bitrate 2167603", "bitrate 1517322",
                                                  "bitrate 1062125", "bitrate 1000000"}));
    const std::string prefix = "INFO corvane::session: session: send dropped (frame ";
    // The log shows whole kilobits, cut off and not rounded: 3096576 appears as 3096. The
    // numbering starts at 30 because the held frames took 0 to 29.
    EXPECT_EQ(dropped_lines(recorder),
              (std::vector<std::string>{prefix + "30); keyframe requested, bitrate cut to 3096 kbps",
                                        prefix + "31); keyframe requested, bitrate cut to 2167 kbps",
                                        prefix + "32); keyframe requested, bitrate cut to 1517 kbps",
                                        prefix + "33); keyframe requested, bitrate cut to 1062 kbps",
                                        prefix + "34); keyframe requested, bitrate cut to 1000 kbps"}));
    EXPECT_TRUE(session().keyframe_wanted->load());
    const std::lock_guard lock(session().mutex);
    const SessionState& state = session().state;
    EXPECT_EQ(state.bitrate.current, 1'000'000);
    // All six drops count, including the last one, which changed no rate.
    EXPECT_EQ(state.frames.drops, 6u);
    // A frame the link accepted counts as sent even while it is held there.
    EXPECT_EQ(state.frames.frames_sent, static_cast<std::uint32_t>(kFramesInFlight));
    EXPECT_TRUE(state.stream->capture.shared().repaint.load());
}

TEST_F(VideoSenderOverLink, DropsFourTenthsOfASecondApartCutOnce) {
    test::LogCapture recorder;
    auto encoder = std::make_shared<RecordingEncoder>(world_.log);
    {
        const std::lock_guard lock(session().mutex);
        session().state.stream = testing::idle_stream(encoder);
        session().state.bitrate.current = 4'423'680;
        session().state.bitrate.target = 4'423'680;
    }
    const Clock::time_point start = Clock::now();
    fill_the_link(start);
    std::vector<Clock::time_point> times(kFramesInFlight, start);
    // 0, 0.4, 0.8, 1.2 s: one cut; then 0.6 s after the last drop: a second one.
    for (const int ms : {0, 400, 800, 1200, 1800}) {
        queue(1, encoded(false, ms / 100, start));
        times.push_back(start + std::chrono::milliseconds(ms));
    }
    run_sender(std::move(times));

    std::vector<std::string> bitrates;
    for (const auto& event : world_.log->events()) {
        if (event.starts_with("bitrate ")) bitrates.push_back(event);
    }
    // The gap is measured from the previous drop, not from the previous cut. The drop at 0.8 s is
    // 0.8 s after the cut but only 0.4 s after the drop before it, so it cuts nothing. The one at
    // 1.8 s follows 0.6 s of quiet and cuts 3096576 to 2167603.
    EXPECT_EQ(bitrates, (std::vector<std::string>{"bitrate 3096576", "bitrate 2167603"}));
    EXPECT_EQ(dropped_lines(recorder).size(), 2u);
    const std::lock_guard lock(session().mutex);
    EXPECT_EQ(session().state.frames.drops, 5u);
    // Every drop moves last_drop, whether or not it cut the rate, so a steady run of close drops
    // counts as one episode.
    EXPECT_DOUBLE_EQ(session().state.bitrate.last_drop, seconds_since_origin(start + 1800ms));
}

// A frame offered once the connection has closed (the client said bye with a frame on its way)
// is no drop of a congested path: the bit rate and the encoder stay as they were.
TEST_F(VideoSenderOverLink, AFrameAfterTheConnectionClosedCutsNothing) {
    test::LogCapture recorder;
    auto encoder = std::make_shared<RecordingEncoder>(world_.log);
    {
        const std::lock_guard lock(session().mutex);
        session().state.stream = testing::idle_stream(encoder);
        session().state.bitrate.current = 4'423'680;
        session().state.bitrate.target = 4'423'680;
    }
    pair_.host.session->close_session();
    // Waits until the link reports itself closed, so the frame is certain to be offered afterwards
    // and not during the closing.
    ASSERT_TRUE(test::eventually([&] { return pair_.host.session->is_closed(); }));
    queue(1, encoded(true, 1));
    run_sender({Clock::now()});

    for (const auto& event : world_.log->events()) EXPECT_FALSE(event.starts_with("bitrate ")) << event;
    EXPECT_TRUE(dropped_lines(recorder).empty());
    const std::lock_guard lock(session().mutex);
    EXPECT_EQ(session().state.bitrate.current, 4'423'680);
    // The frame went nowhere, yet it must not be counted as a drop either.
    EXPECT_EQ(session().state.frames.drops, 0u);
}

TEST_F(VideoSenderOverLink, TheFirstKeyframeAfterADisplaySwitchReportsItsTiming) {
    test::LogCapture recorder;
    const Clock::time_point start = Clock::now();
    {
        // The switch timing has a mutex of its own, separate from the one that guards the session
        // state.
        const std::lock_guard lock(session().switch_timing.mutex);
        DisplaySwitchTiming& timing = session().switch_timing.value;
        timing.started = start;
        timing.first_frame = start + 200ms;
        timing.display = 2;
    }
    // The delta frame must not end the measurement, the first keyframe must, and the second
    // keyframe must find nothing left to report.
    queue(1, encoded(false, 1, start));
    queue(1, encoded(true, 2, start));
    queue(1, encoded(true, 3, start));
    // One instant answers all clock readings, so the expected 250 ms does not depend on which
    // frame reports. It is counted from started, not from first_frame, which would give 50 ms.
    run_sender({start + 250ms});

    std::vector<std::string> switch_lines;
    for (const auto& line : recorder.targeted_lines()) {
        if (line.find("switch to display") != std::string::npos) switch_lines.push_back(line);
    }
    ASSERT_EQ(switch_lines.size(), 1u);
    EXPECT_TRUE(switch_lines[0].starts_with("INFO corvane::session: session: switch to display 2 took 250 ms"))
        << switch_lines[0];
    const std::lock_guard lock(session().switch_timing.mutex);
    // Clearing started is what keeps later keyframes from reporting the same switch again.
    EXPECT_FALSE(session().switch_timing.value.started);
}

TEST(VideoSender, ADropWithoutAStreamLowersTheBitRateQuietly) {
    test::LogCapture recorder;
    Runtime runtime{{.name = "test-video", .workers = 1}};
    SessionWorld world;
    NewHostSession made = world.record(runtime);  // no link: every frame drops
    {
        const std::lock_guard lock(made.session->mutex);
        made.session->state.bitrate.current = 4'423'680;
    }
    VideoSender sender(made.session, [] { return Clock::now(); });
    // Frames of build 0 count as the running build's here. With no earlier drop on record, this
    // first one cuts at once, to 70 percent of 4423680.
    sender.send(0, encoded(true, 1));
    EXPECT_EQ(sender.next_frame_number(), 1u);  // a dropped frame still takes its number
    EXPECT_TRUE(made.session->keyframe_wanted->load());
    EXPECT_TRUE(recorder.lines().empty());
    const std::lock_guard lock(made.session->mutex);
    EXPECT_EQ(made.session->state.bitrate.current, 3'096'576);
    EXPECT_EQ(made.session->state.frames.drops, 1u);
}

TEST(VideoSender, FrameNumbersWrapAround) {
    Runtime runtime{{.name = "test-video", .workers = 1}};
    SessionWorld world;
    NewHostSession made = world.record(runtime);
    // Starts at 4294967294, so the two frames below take that number and 4294967295, and the next
    // number is 0.
    VideoSender sender(made.session, [] { return Clock::now(); }, std::numeric_limits<std::uint32_t>::max() - 1);
    sender.send(0, encoded(true, 1));
    sender.send(0, encoded(false, 2));
    EXPECT_EQ(sender.next_frame_number(), 0u);
    sender.send(7, encoded(true, 3));  // another build's frame takes no number
    sender.send(0, encoded(false, 4));
    EXPECT_EQ(sender.next_frame_number(), 1u);
}

TEST(VideoSenderSentFrameCount, AddsTheSevenStepsAndKeepsTheSlowest) {
    FrameStatistics statistics;
    EncodedFrame frame = encoded(false, 1);
    frame.queued_ms = 1.0;
    frame.convert_ms = 2.0;
    frame.finish_ms = 3.0;
    frame.wait_ms = 4.0;
    frame.feed_ms = 5.0;
    frame.encode_ms = 6.0;
    // The last argument is the seventh step, the only one not stored in the frame. The sums keep
    // the order queued, convert, finish, wait, feed, encode and then this one, and the total of 1
    // to 7 is 28.
    count_sent_frame(statistics, frame, 100, 7.0);
    EXPECT_EQ(statistics.step_sums, (std::array<double, 7>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_DOUBLE_EQ(statistics.slowest, 28.0);
    // One NaN step makes the whole total NaN, and comparisons such as greater-than are false for
    // NaN, so the slowest value must survive it.
    frame.queued_ms = std::numeric_limits<double>::quiet_NaN();
    count_sent_frame(statistics, frame, 50, 1.0);
    EXPECT_DOUBLE_EQ(statistics.slowest, 28.0);  // a total that is not a number changes nothing
    // The frame with the NaN step still counts as sent, with its 50 bytes and its 6.0 ms of
    // encoding.
    EXPECT_EQ(statistics.frames_sent, 2u);
    EXPECT_EQ(statistics.bytes_sent, 150u);
    EXPECT_DOUBLE_EQ(statistics.encode_sum, 12.0);
}

}  // namespace
}  // namespace corvane::host
