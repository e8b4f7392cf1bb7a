#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/base/channel.hpp"
#include "corvane/base/set_once.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/link/path_kind.hpp"
#include "paths/mux.hpp"
#include "transport/link_connection.hpp"
#include "transport/video_stream_hook.hpp"

// How the link endpoints start a LinkSession, and the host's video queue inside it.
namespace corvane::link {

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

// Starts the session's tasks on `executor` (the control reader, the datagram reader, the path
// forwarder and the driver that ends the session) and gives the session.
std::shared_ptr<LinkSession> start_link_session(const asio::any_io_executor& executor, SessionSetup setup);

}  // namespace corvane::link
