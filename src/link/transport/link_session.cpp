#include "transport/session_setup.hpp"

#include <limits>
#include <vector>

#include "common/end_reason.hpp"
#include "corvane/base/big_endian.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/task.hpp"
#include "transport/control_frames.hpp"
#include "transport/control_reader.hpp"
#include "transport/video_streams.hpp"

namespace corvane::link {

namespace {

constexpr std::string_view kSessionLog = "vererav::session";

ByteArray<8> u64_bytes(std::uint64_t value) {
    ByteArray<8> out;
    big_endian::store(out.data(), value);
    return out;
}

// Delivers the connection's datagrams without ever waiting for the event queue: when it is
// full or gone, the datagram is dropped rather than holding anything up.
asio::awaitable<void> datagram_reader(std::shared_ptr<LinkConnection> connection, Sender<LinkEvent> events) {
    while (auto datagram = co_await connection->read_datagram()) {
        events.try_send(LinkEvent{LinkEvent::Datagram{std::move(*datagram)}});
    }
}

// (GCC 12 destroys aggregate temporaries of a co_await expression twice: events are built
// before they are sent.)
LinkEvent path_event(PathKind kind) { return LinkEvent{LinkEvent::Path{kind}}; }

// Delivers the path kind in effect, then every change to another kind.
asio::awaitable<void> path_forwarder(WatchReceiver<PathKind> path, Sender<LinkEvent> events) {
    PathKind last = path.get_and_mark_seen();
    LinkEvent first = path_event(last);
    if (!co_await events.send(std::move(first))) co_return;
    while (co_await path.changed()) {
        const PathKind now = path.get();
        if (now == last) continue;
        last = now;
        LinkEvent change = path_event(now);
        if (!co_await events.send(std::move(change))) co_return;
    }
}

struct DriverState {
    std::vector<TaskHandle> tasks;  // the readers, waited for in this order
    std::shared_ptr<LinkConnection> connection;
    SetOnce<std::string_view> end_reason;
    TaskHandle forwarder;
    std::move_only_function<void()> on_end;
    Sender<LinkEvent> events;
};

// Ends the session once its connection has closed: the readers deliver everything that arrived
// before the end (each ends once the connection has and its events are queued, however slowly
// the session's holder takes them), then the end hook runs and Ended goes last.
asio::awaitable<void> session_driver(DriverState state) {
    const CloseCause cause = co_await state.connection->closed();
    log::debug(kSessionLog, "connection closed: {}", close_cause_text(cause));
    const auto set_reason = state.end_reason.get();
    const std::string word = set_reason ? std::string(*set_reason) : end_reason_word(cause);
    for (const TaskHandle& task : state.tasks) co_await task.join();
    state.forwarder.abort();
    if (state.on_end) state.on_end();
    LinkEvent ended{LinkEvent::Ended{word}};
    co_await state.events.send(std::move(ended));
}

}  // namespace

void video_frame_done(VideoAccounting& accounting, std::uint64_t length) {
    std::lock_guard lock(accounting.mutex);
    VideoQueueState& state = accounting.state;
    if (state.frames > 0) --state.frames;
    state.bytes -= std::min(state.bytes, length);
}

std::uint32_t round_trip_ms(std::chrono::nanoseconds round_trip) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count();
    if (ms < 0 || ms >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

LinkSession::LinkSession(Key, SessionSetup& setup, std::unique_ptr<VideoQueue> video, Receiver<LinkEvent> events)
    : peer_id_(std::move(setup.peer_id)),
      peer_name_(std::move(setup.peer_name)),
      connection_(setup.connection),
      path_watch_(setup.path_watch),
      mux_(std::move(setup.mux)),
      control_send_(std::make_unique<SendStream>(std::move(setup.control_send))),
      video_(std::move(video)),
      events_(std::move(events)) {}

LinkSession::~LinkSession() = default;

std::optional<Receiver<LinkEvent>> LinkSession::take_event_receiver() {
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, std::nullopt);
}

asio::awaitable<Status> LinkSession::send_control(Bytes message) {
    auto guard = co_await control_lock_.lock();
    const auto prefix = control_length_prefix(static_cast<std::uint32_t>(message.size()));
    std::vector<Bytes> pieces;
    pieces.emplace_back(prefix.begin(), prefix.end());
    pieces.push_back(std::move(message));
    co_return co_await control_send_->write(std::move(pieces));
}

Error LinkSession::session_end_reason() const {
    if (const auto cause = connection_->close_cause()) return Error(end_reason_word(*cause));
    return Error("the control stream ended");
}

void LinkSession::send_datagram(std::span<const std::uint8_t> bytes) {
    if (!connection_->send_datagram(bytes)) {
        log::debug(kSessionLog, "dropped a {} byte datagram (too large)", bytes.size());
    }
}

bool LinkSession::send_video_frame(std::span<const std::uint8_t> frame, bool keyframe) {
    if (!video_ || connection_->is_closed()) return true;
    VideoQueue& queue = *video_;
    std::lock_guard lock(queue.accounting->mutex);
    VideoQueueState& state = queue.accounting->state;
    const std::uint64_t seq = state.next_seq++;
    if (!keyframe && state.skipping) return true;
    // A frame always goes when nothing is in flight, whatever its size.
    if (state.frames > 0 && (state.frames >= queue.max_frames || state.bytes + frame.size() > queue.max_bytes)) {
        state.skipping = true;
        return true;
    }
    const std::uint64_t prev = std::exchange(state.last_seq, seq);
    state.skipping = false;
    ++state.frames;
    state.bytes += frame.size();
    QueuedFrame queued{Bytes(frame.begin(), frame.end()), u64_bytes(seq), u64_bytes(prev), keyframe};
    if (queue.frames.first.try_send(std::move(queued))) return false;
    // The writer is gone: the frame is not in flight after all.
    --state.frames;
    state.bytes -= frame.size();
    return true;
}

bool LinkSession::is_closed() const { return connection_->is_closed(); }

LinkStats LinkSession::link_stats() const {
    const QuicStats stats = connection_->stats();
    return {stats.sent_bytes, stats.received_bytes, round_trip_ms(stats.smoothed_rtt), path_watch_.get()};
}

void LinkSession::close_session() { connection_->close(kCloseNormal, "closed"); }

std::shared_ptr<LinkSession> start_link_session(const asio::any_io_executor& executor, SessionSetup setup) {
    auto [events_tx, events_rx] = channel<LinkEvent>(kEventQueueCapacity);
    std::vector<TaskHandle> readers;
    readers.push_back(spawn(executor,
                            control_reader(std::move(setup.control_recv), events_tx, setup.connection,
                                           setup.end_reason),
                            "control reader"));
    readers.push_back(spawn(executor, datagram_reader(setup.connection, events_tx), "datagram reader"));
    TaskHandle forwarder = spawn(executor, path_forwarder(setup.path_watch, events_tx), "path forwarder");

    std::unique_ptr<VideoQueue> video;
    if (setup.is_host) {
        video = std::make_unique<VideoQueue>();
        video->max_frames = setup.max_video_frames;
        video->max_bytes = setup.max_video_bytes;
        // Not waited for: it ends when the last holder of the session lets the queue go.
        spawn(executor,
              video_writer(setup.connection, std::move(video->frames.second), video->accounting,
                           std::move(setup.video_hook)),
              "video writer");
    } else {
        readers.push_back(spawn(executor, video_acceptor(setup.connection, events_tx), "video acceptor"));
    }
    spawn(executor,
          session_driver(DriverState{std::move(readers), setup.connection, setup.end_reason, std::move(forwarder),
                                     std::move(setup.on_end), std::move(events_tx)}),
          "session driver");
    return std::make_shared<LinkSession>(LinkSession::Key{}, setup, std::move(video), std::move(events_rx));
}

}  // namespace corvane::link
