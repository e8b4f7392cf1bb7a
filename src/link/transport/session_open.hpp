#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/asio.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/set_once.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/link/path_kind.hpp"
#include "paths/mux.hpp"
#include "transport/connection_path_keys.hpp"
#include "transport/link_connection.hpp"
#include "transport/session_setup.hpp"

// How both link endpoints turn an established QUIC connection into a LinkSession: the client
// opens the one bidirectional stream and writes its opening byte, the host accepts it and reads
// that byte; each end derives the path keys from the handshake (path_keys,
// connection_path_keys.hpp) and starts the session on a path cell of its own, whose writer its
// path task takes. The endpoints' connect and accept, and the tests' and benchmarks' session
// pairs, all go this way.
namespace corvane::link {

// The opening byte of the control stream, written by the client before anything else.
inline constexpr std::uint8_t kControlStreamOpening = 0xD1;

// The client's side: opens the control stream and writes its opening byte. Fails when the
// connection allows no stream or ends first.
asio::awaitable<Result<BidiStream>> open_control_stream(LinkConnection& connection);

// The host's side: the first bidirectional stream the client opens, once its opening byte was
// read; a failure when the byte is another one, the stream ends first or the connection ends.
asio::awaitable<Result<BidiStream>> accept_control_stream(LinkConnection& connection);

// What an endpoint gives for its session besides the connection and its control stream.
struct SessionOpening {
    bool is_host = false;
    std::string peer_id;  // 64 lower-case hex digits
    std::string peer_name;
    std::shared_ptr<Mux> mux;
    SetOnce<std::string_view> end_reason{};
    std::move_only_function<void()> on_end{};
    std::uint64_t max_video_frames = kDefaultMaxVideoFrames;
    std::uint64_t max_video_bytes = kDefaultMaxVideoBytes;
    VideoStreamHook video_hook{};
};

// A started session with the writing side of its path cell (which starts at Relay), for the
// endpoint's path task.
struct OpenedSession {
    std::shared_ptr<LinkSession> session;
    WatchSender<PathKind> path_cell;
};

// Starts the session of the established connection, whose control stream is open, on `executor`.
OpenedSession open_link_session(const asio::any_io_executor& executor, std::shared_ptr<LinkConnection> connection,
                                BidiStream control, SessionOpening opening);

}  // namespace corvane::link
