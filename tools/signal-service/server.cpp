#include "server.hpp"

#include <deque>
#include <functional>
#include <map>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "corvane/base/log.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/host_authorization.hpp"
#include "corvane/link/service_frame.hpp"
#include "wake_board.hpp"

namespace corvane::signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Asio's TLS stream rather than Beast's wrapper of it: Beast 1.81 declares the wrapper's
// WebSocket teardown twice, which clang refuses as ambiguous.
using TlsStream = asio::ssl::stream<beast::tcp_stream>;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "corvane_signal";
constexpr std::string_view kServerName = "corvane-signal";
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kReadBackstop = 16 * 1024 * 1024;

struct RoomRoute {
    std::string room;
    Role role;
};
struct WakeRoute {
    std::string wake_id;
    bool ask;
};
using Route = std::variant<Refusal, RoomRoute, WakeRoute>;

bool is_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string_view> path_segments(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::vector<std::string_view> segments;
    if (target.empty() || target.front() != '/') return segments;
    target.remove_prefix(1);
    for (;;) {
        const auto slash = target.find('/');
        segments.push_back(target.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        target.remove_prefix(slash + 1);
    }
}

// "/v1/rooms/{room}/{host|join}", "/v1/wake/{wake id}/{ask|listen}".
Route route_of(std::string_view target) {
    const auto segments = path_segments(target);
    if (segments.size() != 4 || segments[0] != "v1") return Refusal{404, "not_found"};
    if (segments[1] == "rooms") {
        if (!is_id(segments[2])) return Refusal{400, "bad_room_id"};
        if (segments[3] == "host") return RoomRoute{std::string(segments[2]), Role::Host};
        if (segments[3] == "join") return RoomRoute{std::string(segments[2]), Role::Joiner};
        return Refusal{404, "unknown_role"};
    }
    if (segments[1] == "wake") {
        if (!is_id(segments[2])) return Refusal{400, "bad_wake_id"};
        if (segments[3] == "ask") return WakeRoute{std::string(segments[2]), true};
        if (segments[3] == "listen") return WakeRoute{std::string(segments[2]), false};
    }
    return Refusal{404, "not_found"};
}

// The handlers of sockets that only wait for their end. Handlers go to run() as named objects:
// GCC 12 destroys a lambda temporary inside a co_await expression twice.
Status ignore_text(std::string_view) { return {}; }
void ignore_binary(std::string_view) {}

void set_no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

void close_lowest(beast::tcp_stream& stream) { stream.socket().close(); }
void close_lowest(TlsStream& stream) { beast::get_lowest_layer(stream).socket().close(); }

// Ends the sending side after an HTTP refusal, so the answer is read to its end before the
// connection goes.
awaitable<void> finish_refusal(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}
awaitable<void> finish_refusal(TlsStream& stream) {
    co_await stream.async_shutdown(use_tuple);
}

// One open WebSocket with its bounded outgoing queue. All of it runs on the service's one
// thread, so the queue needs no lock.
template <class Next>
class Socket final : public Member, public std::enable_shared_from_this<Socket<Next>> {
public:
    using TextHandler = std::function<Status(std::string_view)>;
    using BinaryHandler = std::function<void(std::string_view)>;

    Socket(websocket::stream<Next> ws, const ServerOptions& options)
        : ws_(std::move(ws)), limits_(options.queue), max_message_(options.max_message), stall_(ws_.get_executor()) {
        // Messages over the limit are refused by run(); this is only the last line of defence.
        ws_.read_message_max(kReadBackstop);
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = options.request_timeout;
        timeout.idle_timeout = options.idle_timeout;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    }

    awaitable<bool> accept(const http::request<http::empty_body>& request) {
        auto [ec] = co_await ws_.async_accept(request, use_tuple);
        if (ec) log::debug(kTarget, "upgrade failed: {}", ec.message());
        co_return !ec;
    }

    void send_text(std::string text) override { enqueue(false, std::move(text)); }

    void send_binary(std::string bytes) override {
        if (queued_bytes_ + bytes.size() > limits_.relay_bytes) {
            ++dropped_;
            return;
        }
        enqueue(true, std::move(bytes));
    }

    void close(std::uint16_t code, std::string_view reason) override {
        if (closing_ || dead_) return;
        closing_ = true;
        close_reason_.code = code;
        close_reason_.reason = std::string(reason.substr(0, 123));
        start_writer();
    }

    // Reads messages until the socket ends. "ping" is answered here; every other text and every
    // binary message goes to the handlers. A text the handler refuses closes the socket with
    // 1008 and the handler's reason; a message over the size limit closes it with 1009.
    awaitable<void> run(TextHandler on_text, BinaryHandler on_binary) {
        auto self = this->shared_from_this();
        beast::flat_buffer buffer;
        bool oversize = false;
        for (;;) {
            // Read in pieces and enforce the limit here: the close that follows is an orderly
            // one, after which the rest of the message is read and thrown away, so the peer sees
            // the close code instead of a reset connection.
            auto [ec, size] = co_await ws_.async_read_some(buffer, kReadPiece, use_tuple);
            if (ec) {
                log::debug(kTarget, "socket ended: {}", ec.message());
                break;
            }
            if (!oversize && buffer.size() > max_message_) {
                log::debug(kTarget, "closing a socket that sent a message over {} bytes", max_message_);
                oversize = true;
                close(static_cast<std::uint16_t>(websocket::close_code::too_big), "message too big");
            }
            if (oversize || closing_) buffer.clear();
            if (!ws_.is_message_done()) continue;
            const std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (!closing_) handle(message, on_text, on_binary);
            buffer.clear();
        }
        if (dropped_ > 0) log::debug(kTarget, "dropped {} relayed messages for a slow reader", dropped_);
        drop();
    }

private:
    struct Outgoing {
        bool binary;
        std::string data;
    };

    void handle(std::string_view message, const TextHandler& on_text, const BinaryHandler& on_binary) {
        if (!ws_.got_text()) {
            on_binary(message);
            return;
        }
        if (message == link::kPingText) {
            send_text(std::string(link::kPongText));
            return;
        }
        if (auto handled = on_text(message); !handled) {
            log::debug(kTarget, "closing a socket that broke the protocol: {}", handled.error().message());
            close(static_cast<std::uint16_t>(websocket::close_code::policy_error), handled.error().message());
        }
    }

    void enqueue(bool binary, std::string data) {
        if (closing_ || dead_) return;
        if (queued_bytes_ + data.size() > limits_.max_bytes) {
            log::info(kTarget, "dropped a socket whose reader does not keep up ({} bytes waiting)", queued_bytes_);
            drop();
            return;
        }
        queued_bytes_ += data.size();
        queue_.push_back({binary, std::move(data)});
        start_writer();
    }

    void start_writer() {
        if (writing_ || dead_) return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_all(this->shared_from_this()), asio::detached);
    }

    // A write that does not finish in time means the reader stopped reading: drop the socket.
    void arm_stall_timer() {
        const auto generation = ++stall_generation_;
        stall_.expires_after(limits_.write_stall);
        stall_.async_wait([weak = this->weak_from_this(), generation](boost::system::error_code ec) {
            auto self = weak.lock();
            // A timer that fired just as its write finished is stale.
            if (ec || !self || self->stall_generation_ != generation) return;
            log::info(kTarget, "dropped a socket whose writes stalled");
            self->drop();
        });
    }

    void disarm_stall_timer() {
        ++stall_generation_;
        stall_.cancel();
    }

    // The coroutine's copy of the pointer keeps the socket alive while it writes.
    awaitable<void> write_all(std::shared_ptr<Socket>) {
        while (!queue_.empty() && !dead_) {
            Outgoing next = std::move(queue_.front());
            queue_.pop_front();
            ws_.binary(next.binary);
            arm_stall_timer();
            auto [ec, written] = co_await ws_.async_write(asio::buffer(next.data), use_tuple);
            disarm_stall_timer();
            queued_bytes_ -= next.data.size();
            if (ec) drop();
        }
        if (closing_ && !dead_ && !close_sent_) {
            close_sent_ = true;
            arm_stall_timer();
            co_await ws_.async_close(close_reason_, use_tuple);
            disarm_stall_timer();
        }
        writing_ = false;
    }

    // Ends the socket at once: whatever waits is dropped and pending reads and writes fail.
    void drop() {
        if (dead_) return;
        dead_ = true;
        queue_.clear();
        disarm_stall_timer();
        close_lowest(ws_.next_layer());
    }

    websocket::stream<Next> ws_;
    QueueLimits limits_;
    std::size_t max_message_;
    asio::steady_timer stall_;
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    std::uint64_t stall_generation_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool close_sent_ = false;
    bool dead_ = false;
    websocket::close_reason close_reason_;
};

}  // namespace

// Shared with every coroutine of the service, so that coroutines the io_context destroys after
// the Server is gone still find it.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, ServerOptions opts)
        : io(io),
          options(std::move(opts)),
          acceptor(io),
          rooms(options.rooms),
          wake(options.max_wake_ids, options.max_listeners_per_wake_id) {}

    asio::io_context& io;
    ServerOptions options;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    Rooms rooms;
    WakeBoard wake;
    std::size_t connections = 0;
    std::map<asio::ip::address, std::size_t> per_address;

    // Counts one connection for as long as it lives.
    class Slot {
    public:
        Slot(Impl& impl, asio::ip::address address) : impl_(impl), address_(std::move(address)) {
            ++impl_.connections;
            ++impl_.per_address[address_];
        }
        ~Slot() {
            --impl_.connections;
            if (--impl_.per_address[address_] == 0) impl_.per_address.erase(address_);
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        std::optional<Refusal> over_limit() const {
            if (impl_.connections > impl_.options.max_connections) return Refusal{503, "busy"};
            if (impl_.per_address.at(address_) > impl_.options.max_per_address)
                return Refusal{429, "too_many_connections"};
            return std::nullopt;
        }

    private:
        Impl& impl_;
        asio::ip::address address_;
    };

    Status setup_tls() {
        if (!options.cert_file && !options.key_file) return {};
        if (!options.cert_file || !options.key_file) return fail("--cert and --key go together");
        try {
            tls.emplace(asio::ssl::context::tls_server);
            tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            tls->use_certificate_chain_file(*options.cert_file);
            tls->use_private_key_file(*options.key_file, asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            tls.reset();
            return fail("TLS set-up: {}", e.what());
        }
        return {};
    }

    awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of file descriptors, most likely: give open sockets time to end instead
                // of spinning on the listening socket.
                log::warn(kTarget, "accept failed: {}", ec.message());
                asio::steady_timer pause(io, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            asio::co_spawn(io, serve(self, std::move(socket)), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    log::error(kTarget, "a connection failed: {}", ex.what());
                }
            });
        }
    }

    // The coroutine's copy of `self` keeps the service alive while the connection lasts.
    awaitable<void> serve(std::shared_ptr<Impl>, tcp::socket socket) {
        boost::system::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec) co_return;
        Slot slot(*this, remote.address());
        set_no_delay(socket);
        beast::tcp_stream stream(std::move(socket));
        stream.expires_after(options.request_timeout);
        if (!tls) {
            co_await handle(std::move(stream), slot);
            co_return;
        }
        TlsStream secure(std::move(stream), *tls);
        auto [handshake] = co_await secure.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (handshake) {
            log::debug(kTarget, "TLS handshake with {} failed: {}", remote.address().to_string(), handshake.message());
            co_return;
        }
        co_await handle(std::move(secure), slot);
    }

    template <class Next>
    awaitable<void> handle(Next next, const Slot& slot) {
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxRequestHeader);
        auto [ec, size] = co_await http::async_read(next, buffer, parser, use_tuple);
        if (ec) {
            log::debug(kTarget, "unreadable request: {}", ec.message());
            co_return;
        }
        auto request = parser.release();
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
        beast::get_lowest_layer(next).expires_never();
        if (const auto* room = std::get_if<RoomRoute>(&route)) {
            co_await enter_room(std::move(next), request, *room);
        } else {
            co_await enter_wake(std::move(next), request, std::get<WakeRoute>(route));
        }
    }

    // Takes the refusal's parts rather than a Refusal: GCC 12 mishandles an aggregate temporary
    // passed to a coroutine (it frees the copy's string from the caller's frame).
    template <class Next>
    awaitable<void> refuse(Next& next, const http::request<http::empty_body>& request, unsigned status,
                           std::string_view code) {
        http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
        response.set(http::field::server, kServerName);
        response.set(http::field::content_type, "application/json");
        response.body() = link::compact_json(nlohmann::json{{"error", code}});
        response.keep_alive(false);
        response.prepare_payload();
        log::debug(kTarget, "refused {} with {} {}", std::string_view(request.target()), status, code);
        auto [ec, written] = co_await http::async_write(next, response, use_tuple);
        if (!ec) co_await finish_refusal(next);
    }

    std::optional<Refusal> check_host(const http::request<http::empty_body>& request, const std::string& room) const;
    std::optional<Refusal> check_wake(const http::request<http::empty_body>& request, const std::string& wake_id) const;

    template <class Next>
    awaitable<void> enter_room(Next next, const http::request<http::empty_body>& request, const RoomRoute& route) {
        std::expected<Seat, Refusal> seat = std::unexpected(Refusal{});
        if (route.role == Role::Host) {
            if (auto refusal = check_host(request, route.room)) {
                co_await refuse(next, request, refusal->status, refusal->code);
                co_return;
            }
            seat = rooms.reserve_host(route.room);
        } else {
            seat = rooms.reserve_joiner(route.room);
        }
        if (!seat) {
            co_await refuse(next, request, seat.error().status, seat.error().code);
            co_return;
        }
        auto socket = std::make_shared<Socket<Next>>(websocket::stream<Next>(std::move(next)), options);
        if (!co_await socket->accept(request)) {
            rooms.give_up(*seat);
            co_return;
        }
        if (!rooms.take_seat(*seat, socket)) {
            socket->close(kCloseHostOffline, "the host is offline");
            co_await socket->run(ignore_text, ignore_binary);
            co_return;
        }
        const typename Socket<Next>::TextHandler on_text = [this, &s = *seat](std::string_view text) {
            return rooms.on_text(s, text);
        };
        const typename Socket<Next>::BinaryHandler on_binary = [this, &s = *seat](std::string_view bytes) {
            rooms.on_binary(s, bytes);
        };
        co_await socket->run(on_text, on_binary);
        rooms.leave(*seat);
    }

    template <class Next>
    awaitable<void> enter_wake(Next next, const http::request<http::empty_body>& request, const WakeRoute& route) {
        if (route.ask) {
            if (auto refusal = check_wake(request, route.wake_id)) {
                co_await refuse(next, request, refusal->status, refusal->code);
                co_return;
            }
            if (!wake.wake(route.wake_id)) {
                co_await refuse(next, request, 404, "no_listener");
                co_return;
            }
            log::debug(kTarget, "woke the listeners of {}", route.wake_id);
            auto socket = std::make_shared<Socket<Next>>(websocket::stream<Next>(std::move(next)), options);
            if (!co_await socket->accept(request)) co_return;
            socket->close(static_cast<std::uint16_t>(websocket::close_code::normal), "");
            co_await socket->run(ignore_text, ignore_binary);
            co_return;
        }
        if (!wake.can_listen(route.wake_id)) {
            co_await refuse(next, request, 429, "too_many_listeners");
            co_return;
        }
        auto socket = std::make_shared<Socket<Next>>(websocket::stream<Next>(std::move(next)), options);
        if (!co_await socket->accept(request)) co_return;
        wake.listen(route.wake_id, socket);
        co_await socket->run(ignore_text, ignore_binary);
        wake.stop_listening(route.wake_id, socket.get());
    }
};

std::optional<Refusal> Server::Impl::check_host(const http::request<http::empty_body>& request,
                                               const std::string& room) const {
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) return Refusal{403, "forbidden"};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto checked = link::verify_host_authorization(header->value(), room, static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0)),
                                                   static_cast<std::uint64_t>(options.auth_window.count()));
    if (!checked) {
        log::info(kTarget, "refused a host of room {}: {}", room, checked.error().message());
        return Refusal{403, "forbidden"};
    }
    return std::nullopt;
}

// Only who holds the wake token may wake its host: the token must hash to the wake id asked for.
std::optional<Refusal> Server::Impl::check_wake(const http::request<http::empty_body>& request,
                                               const std::string& wake_id) const {
    constexpr std::string_view kScheme = "JexWake ";
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) return Refusal{403, "forbidden"};
    const std::string_view value = header->value();
    if (!value.starts_with(kScheme)) return Refusal{403, "forbidden"};
    auto derived = link::wake_id(value.substr(kScheme.size()));
    if (!derived || *derived != wake_id) return Refusal{403, "forbidden"};
    return std::nullopt;
}

Server::Server(asio::io_context& io, ServerOptions options) : impl_(std::make_shared<Impl>(io, std::move(options))) {}

Server::~Server() = default;

Result<tcp::endpoint> Server::start() {
    if (auto tls = impl_->setup_tls(); !tls) return std::unexpected(tls.error());
    boost::system::error_code ec;
    auto& acceptor = impl_->acceptor;
    const auto& endpoint = impl_->options.listen;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listening on {}:{}: {}", endpoint.address().to_string(), endpoint.port(), ec.message());
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail("listening: {}", ec.message());
    asio::co_spawn(impl_->io, impl_->accept_loop(impl_), asio::detached);
    return local;
}

void Server::stop() {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace corvane::signal
