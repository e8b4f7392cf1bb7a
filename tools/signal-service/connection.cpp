/*
 * Takes one accepted stream from its HTTP upgrade request to the end of the WebSocket. serve()
 * reads the request, then checks the connection limits, the route and the upgrade, and moves the
 * stream on to enter_room() or enter_wake(). While the stream still speaks HTTP, a rejection goes
 * out through refuse(); once accept() has succeeded, it can only be a WebSocket close code.
 * ServiceState holds the rooms and the wake board that all connections share, so whatever a
 * connection enters there has to be taken out again when its socket ends.
 */
#include "connection.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "corvane/base/log.hpp"
#include "corvane/link/service_frame.hpp"
#include "routes.hpp"
#include "service_log.hpp"
#include "service_state.hpp"
#include "web_socket.hpp"

// The upgrade request of one connection, from reading it to the end of the WebSocket it becomes.
namespace corvane::signal::upgrade {
namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::awaitable;
using Request = http::request<http::empty_body>;
using Stream = link::TcpOrTlsStream;

// A longer header fails the read in serve(), which ends the connection without an HTTP answer.
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
// Errors come back as the first element of a tuple instead of being thrown, so each co_await that
// uses this has to look at the error itself.
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The handlers of sockets that only wait for their end. Handlers go to run() as named objects:
// GCC 12 destroys a lambda temporary inside a co_await expression twice.
Status ignore_text(std::string_view) { return {}; }
void ignore_binary(std::string_view) {}

// Ends the sending side after an HTTP refusal, so the answer is read to its end before the
// connection goes.
awaitable<void> finish_refusal(Stream& stream) {
    // Over TLS the close notification is what ends the sending side. Its result is dropped, since
    // the connection ends either way.
    if (auto* tls = stream.tls()) {
        co_await tls->async_shutdown(use_tuple);
    } else {
        boost::system::error_code ignored;
        // Closes only the sending half: closing the whole socket with unread input could reset the
        // connection and cost the peer the answer. The peer may be gone already, so an error means
        // nothing here.
        stream.tcp().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
}

// The view points into the request's header fields, so the request must outlive it. A missing
// header gives nullopt, a header with an empty value an empty view.
std::optional<std::string_view> authorization_of(const Request& request) {
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) return std::nullopt;
    return std::string_view(header->value());
}

// Takes the refusal's parts rather than a Refusal: GCC 12 mishandles an aggregate temporary
// passed to a coroutine (it frees the copy's string from the caller's frame).
awaitable<void> refuse(Stream& next, const Request& request, unsigned status, std::string_view code) {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, "application/json");
    response.body() = link::compact_json(nlohmann::json{{"error", code}});
    response.keep_alive(false);
    // Derives Content-Length from the body, so it has to come after the body is set.
    response.prepare_payload();
    log::debug(kSignalLog, "refused {} with {} {}", std::string_view(request.target()), status, code);
    auto [ec, written] = co_await http::async_write(next, response, use_tuple);
    if (!ec) co_await finish_refusal(next);
}

// Reserves a seat first and upgrades second, so a full room or an offline host can still be
// answered with an HTTP status. From then on the reservation must be settled: give_up() if the
// upgrade fails, otherwise take_seat() and, after the socket's end, leave().
awaitable<void> enter_room(ServiceState& state, Stream next, const Request& request, const RoomRoute& route,
                           const boost::asio::ip::address& client) {
    // Only a starting value: both branches below overwrite it or return before it is read.
    std::expected<Seat, Refusal> seat = std::unexpected(Refusal{});
    if (route.role == Role::Host) {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        // Checked before reserve_host(), so a request without a valid authorization neither
        // creates a room nor counts as a pending host.
        if (auto refusal = check_host(authorization_of(request), route.room, now, state.options.auth_window)) {
            co_await refuse(next, request, refusal->status, refusal->code);
            co_return;
        }
        seat = state.rooms.reserve_host(route.room);
    } else {
        seat = state.rooms.reserve_joiner(route.room, client, std::chrono::steady_clock::now());
    }
    if (!seat) {
        co_await refuse(next, request, seat.error().status, seat.error().code);
        co_return;
    }
    // The stream moves into the WebSocket here, so refuse() can no longer be used below.
    auto socket = std::make_shared<WebSocket>(websocket::stream<Stream>(std::move(next)), state.options);
    if (!co_await socket->accept(request)) {
        // An unused reservation would keep a joiner's place taken, or keep an empty room alive
        // through its pending host.
        state.rooms.give_up(*seat);
        co_return;
    }
    // The upgrade suspended this coroutine, and the host may have left meanwhile. Its leaving also
    // dropped the joiner's reservation, so there is nothing to give up here.
    if (!state.rooms.take_seat(*seat, socket)) {
        socket->close(kCloseHostOffline, "the host is offline");
        co_await socket->run(ignore_text, ignore_binary);
        co_return;
    }
    // Both handlers refer to `seat` in this coroutine's frame, which stays alive while run() is
    // awaited.
    const WebSocket::TextHandler on_text = [&rooms = state.rooms, &s = *seat](std::string_view text) {
        return rooms.on_text(s, text);
    };
    const WebSocket::BinaryHandler on_binary = [&rooms = state.rooms, &s = *seat](std::string_view bytes) {
        rooms.on_binary(s, bytes);
    };
    co_await socket->run(on_text, on_binary);
    // Does nothing for a joiner the host kicked or a host that was replaced: their entries are
    // gone or belong to another by now.
    state.rooms.leave(*seat);
}

// Closes a listener once no wake has reached it for the board's listening time. Ends without
// touching anything once `ended` is set (the listener's socket is gone) or its timer is cancelled.
awaitable<void> close_unwoken_listener(ServiceState& state, std::shared_ptr<WebSocket> socket,
                                       std::string wake_id, std::shared_ptr<boost::asio::steady_timer> timer,
                                       std::shared_ptr<bool> ended) {
    const auto listen_time = state.wake.limits().listen_time;
    for (;;) {
        // Tested before the board is asked, because a wait that had already expired when cancel()
        // came still completes without an error.
        if (*ended) co_return;
        const auto heard = state.wake.last_heard(wake_id, socket.get());
        if (!heard) co_return;
        // The deadline is worked out anew after each wait. With a listening time of 3600 s and a
        // last_heard that moved from 0 s to 1000 s, the timer fires at 3600 s, finds the deadline
        // at 4600 s and waits again.
        if (std::chrono::steady_clock::now() >= *heard + listen_time) break;
        timer->expires_at(*heard + listen_time);
        auto [ec] = co_await timer->async_wait(use_tuple);
        if (ec) co_return;
    }
    log::debug(kSignalLog, "closed a listener of {} that no wake reached", wake_id);
    socket->close(static_cast<std::uint16_t>(websocket::close_code::normal), "no wake came: listen again");
}

// Serves both sides of the wake board: a connection that asks wakes the listeners of an id and is
// closed at once, while one that listens stays on the board until its socket ends.
awaitable<void> enter_wake(ServiceState& state, Stream next, const Request& request, const WakeRoute& route,
                           const boost::asio::ip::address& client) {
    if (route.ask) {
        if (auto refusal = check_wake(authorization_of(request), route.wake_id)) {
            co_await refuse(next, request, refusal->status, refusal->code);
            co_return;
        }
        // Wakes before the upgrade, while a missing listener can still be answered with 404. The
        // listeners stay woken even if the upgrade then fails.
        if (!state.wake.wake(route.wake_id, std::chrono::steady_clock::now())) {
            co_await refuse(next, request, 404, "no_listener");
            co_return;
        }
        log::debug(kSignalLog, "woke the listeners of {}", route.wake_id);
        auto socket = std::make_shared<WebSocket>(websocket::stream<Stream>(std::move(next)), state.options);
        if (!co_await socket->accept(request)) co_return;
        // The normal close code is the whole answer to a successful wake; no message is sent.
        socket->close(static_cast<std::uint16_t>(websocket::close_code::normal), "");
        co_await socket->run(ignore_text, ignore_binary);
        co_return;
    }
    // A full board is the service's own limit and gives 503; too many listeners on one id or from
    // one address give 429.
    switch (state.wake.can_listen(route.wake_id, client)) {
    case WakeBoard::Refusal::None:
        break;
    case WakeBoard::Refusal::Full:
        co_await refuse(next, request, 503, "busy");
        co_return;
    case WakeBoard::Refusal::IdFull:
    case WakeBoard::Refusal::AddressFull:
        co_await refuse(next, request, 429, "too_many_listeners");
        co_return;
    }
    auto socket = std::make_shared<WebSocket>(websocket::stream<Stream>(std::move(next)), state.options);
    if (!co_await socket->accept(request)) co_return;
    // The upgrade took time: the board may have filled meanwhile.
    if (state.wake.can_listen(route.wake_id, client) != WakeBoard::Refusal::None) {
        socket->close(static_cast<std::uint16_t>(websocket::close_code::try_again_later), "too many listeners");
        co_await socket->run(ignore_text, ignore_binary);
        co_return;
    }
    // Must come before the timer coroutine starts, which ends as soon as the board knows no time
    // for this socket.
    state.wake.listen(route.wake_id, client, socket, std::chrono::steady_clock::now());
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto ended = std::make_shared<bool>(false);
    const auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    // Detached, so it may outlive this frame: it gets its own copy of the id and shares the
    // socket, timer and flag.
    boost::asio::co_spawn(executor, close_unwoken_listener(state, socket, route.wake_id, timer, ended),
                          boost::asio::detached);
    co_await socket->run(ignore_text, ignore_binary);
    *ended = true;
    // The flag is set first, since cancel() only reaches a wait that is still pending.
    timer->cancel();
    state.wake.stop_listening(route.wake_id, socket.get());
}

awaitable<void> serve(ServiceState& state, Stream next, const ConnectionSlot& slot) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeader);
    // Besides broken input, a header over the limit and a request with a body end up as errors
    // here, as the parser's body type is empty.
    auto [ec, size] = co_await http::async_read(next, buffer, parser, use_tuple);
    if (ec) {
        log::debug(kSignalLog, "unreadable request: {}", ec.message());
        co_return;
    }
    auto request = parser.release();
    // Checked only after the request is read, so the client gets an HTTP answer instead of a bare
    // disconnect.
    if (auto over = slot.over_limit()) {
        co_await refuse(next, request, over->status, over->code);
        co_return;
    }
    const Route route = route_of(request.target());
    if (const auto* refusal = std::get_if<Refusal>(&route)) {
        co_await refuse(next, request, refusal->status, refusal->code);
        co_return;
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(next, request, 400, "websocket_required");
        co_return;
    }
    // Turns off any deadline on the TCP stream, which would otherwise cut off a WebSocket that
    // lives longer. The refusals above still run under it.
    next.tcp().expires_never();
    if (const auto* room = std::get_if<RoomRoute>(&route)) {
        co_await enter_room(state, std::move(next), request, *room, slot.client());
    } else {
        co_await enter_wake(state, std::move(next), request, std::get<WakeRoute>(route), slot.client());
    }
}

}  // namespace
}  // namespace corvane::signal::upgrade

namespace corvane::signal {

// Not a coroutine itself: the stream moves into serve()'s own frame, while `state` and `slot` stay
// references.
boost::asio::awaitable<void> serve_connection(ServiceState& state, link::TcpOrTlsStream stream, const ConnectionSlot& slot) {
    return upgrade::serve(state, std::move(stream), slot);
}

}  // namespace corvane::signal
