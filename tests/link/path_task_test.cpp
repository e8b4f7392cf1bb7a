// Two path tasks over real Muxes on loopback: the signalling service is a pair of queues, and a
// writer the muxes are made with can blackhole every direct send.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "corvane/base/runtime.hpp"
#include "paths/path_task.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;

// The path times divided by 12.5, so that falling back takes a fraction of a second.
PathTimes quick_times() {
    // One common factor keeps the ratios: silent stays six heartbeats long, 240ms against 40ms,
    // and round_interval is 1200ms in place of 15s.
    return {.tick = 20ms,
            .heartbeat = 40ms,
            .healthy = 80ms,
            .silent = 240ms,
            .probing_after_round = 480ms,
            .probing_after_new_address = 160ms,
            .probe_answer_limit = 480ms,
            .round_answer_gap = 160ms,
            .round_interval = 1200ms};
}

// What a test holds of one end. make fills it and start moves path_tx and inbox_rx on into the
// task. The optionals allow filling members late and dropping them early; dropping a sender is how
// a test shows the task that its other side is gone.
struct TaskEnd {
    std::shared_ptr<Mux> mux;
    // Nothing here reads it; holding it keeps the receiving half of the mux's relay channel alive.
    std::optional<Receiver<RelayDatagram>> relay_rx;
    std::shared_ptr<MuxConnection> connection = std::make_shared<MuxConnection>(placeholder_address(1));
    std::uint16_t port = 0;
    std::optional<WatchSender<CandidateList>> candidates;
    std::optional<WatchSender<PathKind>> path_tx;
    std::optional<WatchReceiver<PathKind>> path_rx;
    std::optional<Sender<PathMessage>> inbox_tx;
    std::optional<Receiver<PathMessage>> inbox_rx;
    std::optional<WatchSender<bool>> end_tx;
    TaskHandle task;
    // Guards sent, which the task's signal callback appends to while the test thread reads it.
    std::mutex mutex;
    std::vector<Cands> sent;

    // Returns a copy, so the caller can inspect the rounds without holding the lock.
    std::vector<Cands> rounds() {
        std::lock_guard lock(mutex);
        return sent;
    }
};

class PathTaskTest : public ::testing::Test {
protected:
    // Has to run for both ends before start is called on either, because the signal callback
    // reaches into the peer's inbox.
    void make(TaskEnd& e) {
        auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
        e.relay_rx.emplace(std::move(rx));
        // Every direct send, QUIC and probes alike, leaves through here.
        const auto writer = [this](UdpSocket& socket, const SocketAddress& to, ByteView bytes) {
            // A blackholed send reports success, so the tasks have to notice the loss from missing
            // answers and not from a send error.
            return blackhole_ ? error_code{} : write_to_socket(socket, to, bytes);
        };
        e.mux = start_mux(bind_mux_socket(rt_.executor()).value(), std::move(tx), writer).value();
        e.port = *e.mux->local_port();
        e.mux->add_connection(e.connection);
        // Only the sender is kept; start subscribes a receiver for the task.
        e.candidates.emplace(watch(CandidateList{SocketAddress::v4({127, 0, 0, 1}, e.port)}).first);
        // The cell starts at Relay, so waiting for Relay returns at once until the task has moved
        // the path. The fall-back test therefore waits for Loopback first.
        auto [path_tx, path_rx] = watch(PathKind::Relay);
        e.path_tx.emplace(std::move(path_tx));
        e.path_rx.emplace(std::move(path_rx));
        auto [inbox_tx, inbox_rx] = channel<PathMessage>(32);
        e.inbox_tx.emplace(std::move(inbox_tx));
        e.inbox_rx.emplace(std::move(inbox_rx));
    }

    // Good for one call per make, since it moves the inbox receiver and the path sender out of the
    // end. Both ends have to outlive the tasks' use of the callback, which holds them by
    // reference.
    void start(TaskEnd& e, TaskEnd& peer, bool is_host, bool relay_only = false) {
        ByteArray<96> material;
        // Both ends derive from the same bytes, so the sending key of one is the receiving key of
        // the other.
        std::iota(material.begin(), material.end(), std::uint8_t{3});
        auto [end_tx, end_rx] = watch(false);
        e.end_tx.emplace(std::move(end_tx));
        PathContext context{.allow_loopback = true,
                            .relay_only = relay_only,
                            .mux = e.mux,
                            .connection = e.connection,
                            .candidates = e.candidates->subscribe(),
                            .send_signal =
                                [&e, &peer](Signal signal) {
                                    {
                                        // The inner block releases the lock before the signal goes
                                        // to the peer's inbox.
                                        std::lock_guard lock(e.mutex);
                                        // std::get throws for a signal of another kind, so the
                                        // callback relies on the task sending nothing but Cands.
                                        e.sent.push_back(std::get<Cands>(signal));
                                    }
                                    peer.inbox_tx->try_send(std::move(signal));
                                },
                            .inbox = std::move(*e.inbox_rx),
                            .path_cell = std::move(*e.path_tx),
                            .keys = derive_path_keys(material, is_host),
                            .times = quick_times()};
        e.task = rt_.spawn(path_task(std::move(context), std::move(end_rx)), "path");
    }

    static asio::awaitable<bool> until_kind(WatchReceiver<PathKind>& path, PathKind kind) {
        // Looks at the current value before waiting, so a kind reached before the call is not
        // missed.
        while (path.get() != kind) {
            const bool changed = co_await path.changed();
            if (!changed) co_return false;
        }
        co_return true;
    }

    // Waits until the path cell holds `kind`; false when it does not within kPatience.
    bool wait_for(TaskEnd& e, PathKind kind) {
        // A timeout gives an empty optional, which becomes the same false as a path cell that
        // stopped changing.
        return rt_.block_on(with_timeout(kPatience, until_kind(*e.path_rx, kind))).value_or(false);
    }

    bool finished(TaskEnd& e) { return rt_.block_on(with_timeout(kPatience, e.task.join())).has_value(); }

    Runtime rt_{{.name = "test", .workers = 2}};
    // Atomic because the test thread flips it while the mux's writer may be reading it on a
    // runtime worker.
    std::atomic<bool> blackhole_{false};
    TaskEnd client_;
    TaskEnd host_;
};

TEST_F(PathTaskTest, MovesToLoopbackFallsBackToTheRelayWhenBlackholedAndReturns) {
    make(client_);
    make(host_);
    start(client_, host_, false);
    start(host_, client_, true);

    ASSERT_TRUE(wait_for(client_, PathKind::Loopback));
    ASSERT_TRUE(wait_for(host_, PathKind::Loopback));
    EXPECT_EQ(client_.connection->direct_address(), SocketAddress::v4({127, 0, 0, 1}, host_.port));
    EXPECT_EQ(host_.connection->direct_address(), SocketAddress::v4({127, 0, 0, 1}, client_.port));

    // Counted before the blackhole starts, so a round sent by the fall-back shows up as an
    // addition.
    const std::size_t rounds_before = client_.rounds().size();
    blackhole_ = true;
    ASSERT_TRUE(wait_for(client_, PathKind::Relay));
    ASSERT_TRUE(wait_for(host_, PathKind::Relay));
    EXPECT_EQ(client_.connection->direct_address(), std::nullopt);
    EXPECT_FALSE(client_.connection->also_relay());
    // The fall-back sent a new round at once.
    const auto rounds = client_.rounds();
    ASSERT_GT(rounds.size(), rounds_before);
    // Rounds are numbered from 1 without gaps: after three sends, the last one carries 3.
    EXPECT_EQ(rounds.back().round, rounds.size());
    EXPECT_EQ(rounds.back().list, std::vector<std::string>{fmt::format("127.0.0.1:{}", client_.port)});

    blackhole_ = false;
    EXPECT_TRUE(wait_for(client_, PathKind::Loopback));

    client_.end_tx->send(true);
    EXPECT_TRUE(finished(client_));
    host_.end_tx.reset();  // a writer gone ends the task too
    EXPECT_TRUE(finished(host_));
}

TEST_F(PathTaskTest, RelayOnlyDoesNoPathWorkAndEndsWithItsInbox) {
    make(client_);
    make(host_);
    // Only the client's task runs; the host is made for its port and its inbox.
    start(client_, host_, false, true);
    client_.inbox_tx->try_send(Cands{1, {fmt::format("127.0.0.1:{}", host_.port)}, std::string(64, '0')});
    client_.inbox_tx->try_send(SendCandsRequest{});
    client_.candidates->send({SocketAddress::v4({127, 0, 0, 1}, client_.port), SocketAddress::v4({10, 0, 0, 1}, client_.port)});
    // end_tx is still alive and still false, so the closed inbox is what has to end the task.
    client_.inbox_tx.reset();
    ASSERT_TRUE(finished(client_));
    EXPECT_TRUE(client_.rounds().empty());
    // No write followed the initial Relay, not even one that repeats it.
    EXPECT_FALSE(client_.path_rx->has_changed());
    EXPECT_EQ(client_.connection->probe_id(), std::nullopt);
    EXPECT_EQ(client_.connection->direct_address(), std::nullopt);
}

TEST_F(PathTaskTest, EndsWhenTheSessionEnds) {
    make(client_);
    make(host_);
    start(client_, host_, false);
    client_.end_tx->send(false);  // a change that is no end
    client_.end_tx->send(true);
    EXPECT_TRUE(finished(client_));
}

}  // namespace
}  // namespace corvane::link
