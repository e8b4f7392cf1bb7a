#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvane/base/async_mutex.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/set_once.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/bytes.hpp"
#include "paths/mux.hpp"
#include "paths/path_kind.hpp"
#include "transport/link_connection.hpp"
#include "transport/video_stream_hook.hpp"

namespace corvane::link {

// What a session hands the side that holds it, in the order its tasks produced them; Ended is
// the last event of every session.
struct LinkEvent {
    // One control message, without its length.
    struct Control {
        Bytes bytes;
    };
    // One video frame as the host queued it (client only).
    struct Video {
        Bytes bytes;
        bool keyframe = false;
    };
    // One QUIC datagram exactly as received.
    struct Datagram {
        Bytes bytes;
    };
    // The session now uses this kind of path.
    struct Path {
        PathKind kind = PathKind::Relay;
    };
    // The reason word of the end.
    struct Ended {
        std::string reason;
    };

    std::variant<Control, Video, Datagram, Path, Ended> value;
};

inline constexpr std::size_t kEventQueueCapacity = 512;
inline constexpr std::uint64_t kDefaultMaxVideoFrames = 30;
inline constexpr std::uint64_t kDefaultMaxVideoBytes = 4'194'304;

// The session's own waits; tests make them short.
struct SessionTimes {
    // How long the end of the session waits for each reading task to deliver what it has.
    std::chrono::milliseconds task_grace{2'000};
};

// What the link endpoints hand start_link_session once the handshake, the device check and the
// control stream are done.
struct SessionSetup {
    RecvStream control_recv;
    std::string peer_id;    // 64 lower-case hex digits
    std::string peer_name;
    SendStream control_send;
    std::shared_ptr<LinkConnection> connection;
    WatchReceiver<PathKind> path_watch;
    std::shared_ptr<Mux> mux;  // held for as long as the session lives
    // Set by the owner before it closes the connection itself, to report that reason instead.
    SetOnce<std::string_view> end_reason;
    // Run once when the connection has ended, just before Ended is delivered.
    std::move_only_function<void()> on_end;
    std::uint64_t max_video_frames = kDefaultMaxVideoFrames;
    std::uint64_t max_video_bytes = kDefaultMaxVideoBytes;
    bool is_host = false;
    SessionTimes times{};
    // For tests: what the host's video writer does with each frame.
    VideoStreamHook video_hook{};
};

// The accounting of the host's video in flight. Starts refusing non-key frames, so that the
// first frame that goes is a keyframe.
struct VideoQueueState {
    static constexpr std::uint64_t kNone = UINT64_MAX;

    std::uint64_t next_seq = 0;
    std::uint64_t last_seq = kNone;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    bool skipping = true;
};

// A frame on its way to the video writer.
struct QueuedFrame {
    Bytes data;
    ByteArray<8> seq{};   // big-endian
    ByteArray<8> prev{};  // big-endian; all ones when no frame was queued before
    bool keyframe = false;
};

// The video queue's state behind its mutex, shared with the video writer and its
// acknowledgement waiters.
struct VideoAccounting {
    std::mutex mutex;
    VideoQueueState state;
};

// The host's video queue: the accounting, the queue to the video writer (whose receiving side
// belongs to the writer) and the limits on what may be in flight.
struct VideoQueue {
    std::shared_ptr<VideoAccounting> accounting = std::make_shared<VideoAccounting>();
    std::pair<Sender<QueuedFrame>, Receiver<QueuedFrame>> frames = unbounded_channel<QueuedFrame>();
    std::uint64_t max_frames = kDefaultMaxVideoFrames;
    std::uint64_t max_bytes = kDefaultMaxVideoBytes;
};

// Releases one frame of `length` bytes from the accounting, after its data was acknowledged or
// sending it failed; neither count goes below 0.
void video_frame_done(VideoAccounting& accounting, std::uint64_t length);

struct LinkStats {
    std::uint64_t sent_bytes = 0;
    std::uint64_t received_bytes = 0;
    std::uint32_t round_trip_ms = 0;  // UINT32_MAX when it does not fit
    PathKind path_kind = PathKind::Relay;
};

// A round trip in whole milliseconds, rounded down, UINT32_MAX when it does not fit.
std::uint32_t round_trip_ms(std::chrono::nanoseconds round_trip);

// One established link connection seen as what the two ends exchange: control messages on the
// control stream, datagrams, the host's video frames and the kind of path in use. Shared by its
// owner and the session user; its tasks hold only its pieces.
class LinkSession {
public:
    struct Key {};
    LinkSession(Key, SessionSetup& setup, std::optional<VideoQueue> video, Receiver<LinkEvent> events);

    // The receiving side of the event queue, the first time only.
    std::optional<Receiver<LinkEvent>> take_event_receiver();

    // Writes one control message (its 4-byte big-endian length, then its bytes) as one write;
    // two writers never interleave. Gives the stream's error when writing fails. The length is
    // the caller's to check.
    asio::awaitable<Status> send_control(Bytes message);
    // Why control writing ended: the connection's end word once it has closed, else "the
    // control stream ended".
    Error session_end_reason() const;

    // Sends one datagram of at most 1100 bytes; a longer one is dropped with a debug line.
    void send_datagram(std::span<const std::uint8_t> bytes);

    // Offers one video frame: true when it was dropped (a client session, a closed connection,
    // a non-key frame while skipping, or a frame over the queue's limits, which starts skipping),
    // false when it was queued for sending.
    bool send_video_frame(std::span<const std::uint8_t> frame, bool keyframe);

    // (peer id, peer name)
    std::pair<std::string, std::string> peer_info() const { return {peer_id_, peer_name_}; }
    LinkStats link_stats() const;

    // Closes the connection with code 0 and "closed"; the peer sees "closed_by_peer".
    void close_session();

    const std::shared_ptr<LinkConnection>& connection() const { return connection_; }
    // The host's video queue, for the video writer; none on a client.
    std::optional<VideoQueue>& video() { return video_; }

private:
    const std::string peer_id_;
    const std::string peer_name_;
    const std::shared_ptr<LinkConnection> connection_;
    const WatchReceiver<PathKind> path_watch_;
    const std::shared_ptr<Mux> mux_;
    AsyncMutex control_lock_;
    SendStream control_send_;
    std::optional<VideoQueue> video_;
    std::mutex events_mutex_;
    std::optional<Receiver<LinkEvent>> events_;
};

// Starts the session's tasks on `executor` (the control reader, the datagram reader, the path
// forwarder and the driver that ends the session) and gives the session.
std::shared_ptr<LinkSession> start_link_session(const asio::any_io_executor& executor, SessionSetup setup);

}  // namespace corvane::link
