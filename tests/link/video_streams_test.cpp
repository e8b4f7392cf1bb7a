// Video frames between a host and a client session over real QUIC on loopback: one stream per
// frame, completed out of order, reset or held back by the writer's test hook, put back in order
// by the client.
//
// GCC 12 gets temporaries and co_await inside conditions wrong in coroutines: values are built,
// and results named, first.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "corvane/base/timer.hpp"
#include "link/testing/session_pair.hpp"
#include "transport/video_stream.hpp"
#include "transport/video_streams.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using testing::SessionPair;

std::uint64_t seq_of(const ByteArray<8>& big_endian) {
    std::uint64_t value = 0;
    for (const auto byte : big_endian) value = value << 8 | byte;
    return value;
}

// A frame that names itself: its seq in its first 8 bytes.
Bytes frame_bytes(std::uint64_t seq, std::size_t size) {
    Bytes out(std::max<std::size_t>(size, 8), static_cast<std::uint8_t>(seq * 7));
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seq >> (8 * (7 - i)));
    return out;
}

std::uint64_t named_seq(const Bytes& frame) { return seq_of(ByteArray<8>{frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], frame[6], frame[7]}); }

asio::awaitable<void> until_open(WatchReceiver<bool> gate) {
    while (!gate.get()) {
        const bool changed = co_await gate.changed();
        if (!changed) co_return;
    }
}

// Gates that the test opens: a frame's write waits behind its gate.
class Gates {
public:
    std::function<asio::awaitable<void>()> gate(std::uint64_t seq) {
        std::lock_guard lock(mutex_);
        auto [it, made] = gates_.try_emplace(seq, watch(false).first);
        WatchReceiver<bool> receiver = it->second.subscribe();
        return [receiver] { return until_open(receiver); };
    }
    void open(std::uint64_t seq) {
        std::lock_guard lock(mutex_);
        if (auto it = gates_.find(seq); it != gates_.end()) it->second.send(true);
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, WatchSender<bool>> gates_;
};

// The client's session user: the seqs of the Video events it gets, in order.
struct Delivered {
    std::mutex mutex;
    std::vector<std::uint64_t> seqs;
    std::vector<bool> keyframes;
    std::optional<WatchSender<std::uint64_t>> count = watch<std::uint64_t>(0).first;

    std::vector<std::uint64_t> snapshot() {
        std::lock_guard lock(mutex);
        return seqs;
    }
};

asio::awaitable<void> collect_video(Receiver<LinkEvent>& events, Delivered& delivered) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return;
        const auto* video = std::get_if<LinkEvent::Video>(&event->value);
        if (!video) continue;
        std::lock_guard lock(delivered.mutex);
        delivered.seqs.push_back(named_seq(video->bytes));
        delivered.keyframes.push_back(video->keyframe);
        delivered.count->send(delivered.seqs.size());
    }
}

asio::awaitable<bool> until_count(WatchReceiver<std::uint64_t> count, std::uint64_t at_least) {
    while (count.get() < at_least) {
        const bool changed = co_await count.changed();
        if (!changed) co_return false;
    }
    co_return true;
}

class VideoStreamsTest : public ::testing::Test {
protected:
    // The collector borrows the client's events and delivered_: it must have ended before they
    // go, or an event in flight resumes it on a destroyed receiver.
    ~VideoStreamsTest() override {
        if (!collector_) return;
        collector_.abort();
        runtime_.block_on(collector_.join());
    }

    void open(VideoStreamHook hook = {}) {
        pair_.emplace(runtime_, testing::SessionPairOptions{.relay = false, .make_socket = {}, .video_hook = hook});
        ASSERT_TRUE(pair_->open());
        collector_ = runtime_.spawn(collect_video(*pair_->client.events, delivered_), "video user");
    }

    VideoQueueState accounting() {
        auto& accounting = *pair_->host.session->video()->accounting;
        std::lock_guard lock(accounting.mutex);
        return accounting.state;
    }

    // Offers a frame once the queue has room for it, as a paced encoder would; false when it was
    // dropped all the same.
    bool send(std::uint64_t seq, std::size_t size, bool keyframe, Clock::duration patience = kStreamPatience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            const VideoQueueState state = accounting();
            if (state.frames == 0 || (state.frames < kDefaultMaxVideoFrames && state.bytes + size <= kDefaultMaxVideoBytes)) break;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return !pair_->host.session->send_video_frame(frame_bytes(seq, size), keyframe);
    }

    bool delivered_at_least(std::uint64_t count, Clock::duration patience = kStreamPatience) {
        auto watcher = delivered_.count->subscribe();
        return runtime_.block_on(with_timeout(patience, until_count(std::move(watcher), count))).value_or(false);
    }

    bool all_released(Clock::duration patience = kStreamPatience) {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            const VideoQueueState state = accounting();
            if (state.frames == 0 && state.bytes == 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    Runtime runtime_{{.name = "video-test", .workers = 2}};
    std::optional<SessionPair> pair_;
    Delivered delivered_;
    TaskHandle collector_;
};

// 300 frames, keyframes every 30: three streams are reset (holes), five complete after the five
// frames behind them, and keyframe 210 is held back until the client has given up on it and
// delivered keyframe 240: arriving then, it lies behind the chain and must not come out.
//
// The host's window counts frames the client's transport has acknowledged, not frames its
// readers have handed on: on a busy machine a large frame can still be in its reader while 33
// later ones wait, and the client then gives it up as it should. So the encoder here stays at
// most 30 frames ahead of the oldest frame still due, and only the holes made on purpose are
// skipped: 30 is fewer than the 33 waiting frames that give a frame up, and more than the 24
// from keyframe 180 to frame 204, the last one the client needs to skip reset 170 (200 is late).
TEST_F(VideoStreamsTest, ThreeHundredFramesComeOutInOrderWithTheGapAndKeyframeRules) {
    const std::set<std::uint64_t> reset = {45, 170, 250};
    const std::set<std::uint64_t> late = {10, 62, 130, 200, 285};
    const std::uint64_t stale = 210;
    Gates gates;
    open([&](const QueuedFrame& frame) {
        const std::uint64_t seq = seq_of(frame.seq);
        if (seq >= 5 && late.contains(seq - 5)) gates.open(seq - 5);
        if (reset.contains(seq)) return VideoStreamFate{VideoStreamFate::Kind::Reset};
        if (late.contains(seq) || seq == stale) return VideoStreamFate{VideoStreamFate::Kind::Delay, gates.gate(seq)};
        return VideoStreamFate{};
    });

    constexpr std::uint64_t kAhead = 30;
    std::vector<std::uint64_t> expected;
    bool previous_out = false;
    for (std::uint64_t seq = 0; seq < 300; ++seq) {
        const bool keyframe = seq % 30 == 0;
        const std::size_t size = 500 + (seq * 7919) % 60'000;
        const auto due = std::ranges::count_if(expected, [seq](std::uint64_t s) { return s + kAhead <= seq; });
        ASSERT_TRUE(delivered_at_least(due)) << seq;
        ASSERT_TRUE(send(seq, size, keyframe)) << seq;
        // Out when it completes in time and is a keyframe or follows a frame that came out.
        const bool in_time = !reset.contains(seq) && seq != stale;
        previous_out = in_time && (keyframe || previous_out);
        if (previous_out) expected.push_back(seq);
        if (seq == 245) {
            // Keyframe 240 is out only once the client gave up on 210.
            ASSERT_TRUE(delivered_at_least(std::ranges::count_if(expected, [](std::uint64_t s) { return s <= 240; })));
            gates.open(stale);
        }
    }
    ASSERT_TRUE(delivered_at_least(expected.size()));
    EXPECT_TRUE(all_released());
    EXPECT_EQ(delivered_.snapshot(), expected);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(delivered_.keyframes[i], expected[i] % 30 == 0);
}

TEST_F(VideoStreamsTest, AFrameOf32MiBArrivesAndOneByteMoreStopsItsStream) {
    open();
    ASSERT_TRUE(send(0, kMaxVideoFrameBytes, true));
    ASSERT_TRUE(delivered_at_least(1, kBulkPatience));
    ASSERT_TRUE(send(1, kMaxVideoFrameBytes + 1, true, kBulkPatience));
    // The client stops the stream with code 2; the host's waiter releases the frame.
    EXPECT_TRUE(all_released(kBulkPatience));
    // Frame 1 is a hole: the frames behind it come out once 33 of them wait, from a keyframe on.
    for (std::uint64_t seq = 2; seq <= 34; ++seq) ASSERT_TRUE(send(seq, 1000, seq == 5));
    ASSERT_TRUE(delivered_at_least(31));
    std::vector<std::uint64_t> expected = {0};
    for (std::uint64_t seq = 5; seq <= 34; ++seq) expected.push_back(seq);
    EXPECT_EQ(delivered_.snapshot(), expected);
}

TEST_F(VideoStreamsTest, FramesInFlightAreReleasedWhenTheConnectionEnds) {
    Gates gates;
    open([&](const QueuedFrame& frame) { return VideoStreamFate{VideoStreamFate::Kind::Delay, gates.gate(seq_of(frame.seq))}; });
    for (std::uint64_t seq = 0; seq < 5; ++seq) ASSERT_TRUE(send(seq, 20'000, seq == 0));
    EXPECT_EQ(accounting().frames, 5u);
    pair_->host.session->close_session();
    runtime_.block_on(pair_->host.connection->closed());
    for (std::uint64_t seq = 0; seq < 5; ++seq) gates.open(seq);
    EXPECT_TRUE(all_released());
    EXPECT_TRUE(delivered_.snapshot().empty());
}

}  // namespace
}  // namespace corvane::link
