/*
 * Turns an established connection into a running session in two steps. First each end gets the
 * control stream, one function opening it and the other accepting it, with a single byte both must
 * agree on. Then open_link_session moves that stream, the connection and the caller's options into
 * a SessionSetup and starts the session.
 */
#include "transport/session_open.hpp"

#include <utility>
#include <vector>


namespace corvane::link {

asio::awaitable<Result<BidiStream>> open_control_stream(LinkConnection& connection) {
    auto opened = co_await connection.open_bidi();
    if (!opened) co_return fail("no control stream");
    std::vector<Bytes> opening;
    // Opening a QUIC stream sends nothing by itself, so the host's accept_bidi learns of the
    // stream only through data sent on it.
    opening.push_back(Bytes{kControlStreamOpening});
    const auto written = co_await opened->send.write(std::move(opening));
    if (!written) co_return fail("the control stream's opening byte was not written");
    co_return std::move(*opened);
}

asio::awaitable<Result<BidiStream>> accept_control_stream(LinkConnection& connection) {
    auto stream = co_await connection.accept_bidi();
    if (!stream) co_return fail("the connection ended before its control stream");
    // The buffer's size is the read size: whatever follows the opening byte stays in the stream
    // for the session's control reader.
    Bytes opening(1);
    const bool read = co_await stream->recv.read_exact(opening);
    if (!read) co_return fail("the control stream ended before its first byte");
    if (opening[0] != kControlStreamOpening) co_return fail("the control stream opened with {:#04x}", opening[0]);
    co_return std::move(*stream);
}

OpenedSession open_link_session(const asio::any_io_executor& executor, std::shared_ptr<LinkConnection> connection,
                                BidiStream control, SessionOpening opening) {
    auto [path_cell, path_watch] = watch(PathKind::Relay);
    // Designated initializers must keep the order in which SessionSetup declares its members.
    SessionSetup setup{
        .control_recv = std::move(control.recv),
        .peer_id = std::move(opening.peer_id),
        .peer_name = std::move(opening.peer_name),
        .control_send = std::move(control.send),
        .connection = std::move(connection),
        .path_watch = std::move(path_watch),
        .mux = std::move(opening.mux),
        .end_reason = std::move(opening.end_reason),
        .on_end = std::move(opening.on_end),
        .max_video_frames = opening.max_video_frames,
        .max_video_bytes = opening.max_video_bytes,
        .is_host = opening.is_host,
        .video_hook = std::move(opening.video_hook),
    };
    return OpenedSession{start_link_session(executor, std::move(setup)), std::move(path_cell)};
}

}  // namespace corvane::link
