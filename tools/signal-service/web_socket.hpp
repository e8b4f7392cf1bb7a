#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane/base/error.hpp"
#include "corvane/base/log.hpp"
#include "corvane/link/service_frame.hpp"
#include "corvane/link/tcp_or_tls_stream.hpp"
#include "member.hpp"
#include "server.hpp"

// One open WebSocket of the service with its bounded outgoing queue, over a plain or a TLS
// stream. Included only by the file that serves connections.
namespace corvane::signal {

inline constexpr std::string_view kServerName = "corvane-signal";

// All of it runs on the service's one thread, so the queue needs no lock.
class WebSocket final : public Member, public std::enable_shared_from_this<WebSocket> {
public:
    using TextHandler = std::function<Status(std::string_view)>;
    using BinaryHandler = std::function<void(std::string_view)>;

    WebSocket(boost::beast::websocket::stream<link::TcpOrTlsStream> ws, const ServerOptions& options)
        : ws_(std::move(ws)), limits_(options.queue), max_message_(options.max_message), stall_(ws_.get_executor()) {
        namespace websocket = boost::beast::websocket;
        // Messages over the limit are refused by run(); this is only the last line of defence.
        ws_.read_message_max(kReadBackstop);
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = options.request_timeout;
        timeout.idle_timeout = options.idle_timeout;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(boost::beast::http::field::server, kServerName);
        }));
    }

    boost::asio::awaitable<bool> accept(const boost::beast::http::request<boost::beast::http::empty_body>& request) {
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
    boost::asio::awaitable<void> run(TextHandler on_text, BinaryHandler on_binary) {
        auto self = shared_from_this();
        boost::beast::flat_buffer buffer;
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
                close(static_cast<std::uint16_t>(boost::beast::websocket::close_code::too_big), "message too big");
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
    static constexpr std::string_view kTarget = "corvane_signal";
    static constexpr std::size_t kReadPiece = 64 * 1024;
    static constexpr std::size_t kReadBackstop = 16 * 1024 * 1024;
    static constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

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
            close(static_cast<std::uint16_t>(boost::beast::websocket::close_code::policy_error),
                  handled.error().message());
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
        boost::asio::co_spawn(ws_.get_executor(), write_all(shared_from_this()), boost::asio::detached);
    }

    // A write that does not finish in time means the reader stopped reading: drop the socket.
    void arm_stall_timer() {
        const auto generation = ++stall_generation_;
        stall_.expires_after(limits_.write_stall);
        stall_.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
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
    boost::asio::awaitable<void> write_all(std::shared_ptr<WebSocket>) {
        while (!queue_.empty() && !dead_) {
            Outgoing next = std::move(queue_.front());
            queue_.pop_front();
            ws_.binary(next.binary);
            arm_stall_timer();
            auto [ec, written] = co_await ws_.async_write(boost::asio::buffer(next.data), use_tuple);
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
        ws_.next_layer().close();
    }

    boost::beast::websocket::stream<link::TcpOrTlsStream> ws_;
    QueueLimits limits_;
    std::size_t max_message_;
    boost::asio::steady_timer stall_;
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    std::uint64_t stall_generation_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool close_sent_ = false;
    bool dead_ = false;
    boost::beast::websocket::close_reason close_reason_;
};

}  // namespace corvane::signal
