#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "corvane/base/async_mutex.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/path_kind.hpp"

namespace corvane::link {

class LinkConnection;
class Mux;
class SendStream;
struct SessionSetup;
struct VideoQueue;

// What a session hands the side that holds it, in the order its tasks produced them; Ended is
// the last event of every session, after everything that arrived before the connection ended.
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
// owner and the session user; its tasks hold only its pieces. The link endpoints start it
// (connect_to_host, the host's accept path) and hand it over.
class LinkSession {
public:
    struct Key {};
    LinkSession(Key, SessionSetup& setup, std::unique_ptr<VideoQueue> video, Receiver<LinkEvent> events);
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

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
    // Whether the connection has closed: nothing more goes to the peer.
    bool is_closed() const;

    // (peer id, peer name)
    std::pair<std::string, std::string> peer_info() const { return {peer_id_, peer_name_}; }
    LinkStats link_stats() const;

    // Closes the connection with code 0 and "closed"; the peer sees "closed_by_peer".
    void close_session();

    // For the link and its tests: the QUIC connection, and the host's video queue (none on a
    // client).
    const std::shared_ptr<LinkConnection>& connection() const { return connection_; }
    VideoQueue* video() { return video_.get(); }

private:
    const std::string peer_id_;
    const std::string peer_name_;
    const std::shared_ptr<LinkConnection> connection_;
    const WatchReceiver<PathKind> path_watch_;
    const std::shared_ptr<Mux> mux_;
    AsyncMutex control_lock_;
    const std::unique_ptr<SendStream> control_send_;
    const std::unique_ptr<VideoQueue> video_;
    std::mutex events_mutex_;
    std::optional<Receiver<LinkEvent>> events_;
};

}  // namespace corvane::link
