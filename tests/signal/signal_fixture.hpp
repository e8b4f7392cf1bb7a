#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/service_url.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/host_authorization.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/service_frame.hpp"
#include "signalling/service_socket.hpp"

// Assertions for coroutine test bodies, where ASSERT_* cannot return.
#define CO_ASSERT_TRUE(condition)                          \
    do {                                                   \
        if (!(condition)) {                                \
            ADD_FAILURE() << "expected: " #condition;      \
            co_return;                                     \
        }                                                  \
    } while (false)

// Awaits an operation that gives something testable as bool (a Status, a flag) in a statement of
// its own, and ends the coroutine test body when it is false. GoogleTest's macros must not hold
// a co_await: GCC 12 mishandles the temporaries they make around it.
#define CO_ASSERT_AWAIT(operation)                                              \
    do {                                                                        \
        const bool co_assert_passed = static_cast<bool>(co_await (operation));  \
        if (!co_assert_passed) {                                                \
            ADD_FAILURE() << "failed: " #operation;                             \
            co_return;                                                          \
        }                                                                       \
    } while (false)

namespace corvane::test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs a coroutine test body to its end on an io_context of its own.
inline void run(const std::function<awaitable<void>()>& body) {
    asio::io_context io;
    std::exception_ptr failure;
    // Whatever the body leaves behind (servers waiting on sockets) ends with the io_context.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Waits for an operation at most `limit`, which a working service never comes near: a stuck test
// fails instead of hanging.
template <class T>
awaitable<std::optional<T>> within(awaitable<T> operation, std::chrono::steady_clock::duration limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
        ADD_FAILURE() << "timed out";
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(outcome));
}

inline std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

inline boost::urls::url room_url(const std::string& service, const link::DeviceId& host, bool join) {
    return link::room_socket_url(*link::check_service_url(service), link::room_id(host), join);
}

// Coroutines take their arguments by value: a coroutine may outlive the caller's temporaries.

// A host's room socket, with a fresh authorization unless another is given.
inline awaitable<link::ServiceConnectResult> connect_host(std::string service, link::Identity host,
                                                          std::optional<std::string> authorization = std::nullopt) {
    if (!authorization) authorization = link::host_authorization(host, unix_now());
    co_return co_await link::connect_service_socket(room_url(service, host.device_id(), false), authorization);
}

inline awaitable<link::ServiceConnectResult> connect_joiner(std::string service, link::DeviceId host) {
    co_return co_await link::connect_service_socket(room_url(service, host, true), std::nullopt);
}

// The next message, which must come within the test's patience.
inline awaitable<link::ServiceMessage> next_message(link::ServiceSocket& socket) {
    auto message = co_await within(socket.read());
    co_return message ? std::move(*message) : link::ServiceMessage{};
}

// The next text message read as a service frame; none when it is no frame.
inline awaitable<std::optional<link::FromService>> next_frame(link::ServiceSocket& socket) {
    auto message = co_await next_message(socket);
    if (message.kind != link::ServiceMessage::Kind::Text) {
        ADD_FAILURE() << "expected a text frame, got kind " << static_cast<int>(message.kind);
        co_return std::nullopt;
    }
    auto frame = link::parse_service_frame(message.data);
    if (!frame) {
        ADD_FAILURE() << "unreadable frame " << message.data;
        co_return std::nullopt;
    }
    co_return std::move(*frame);
}

template <class Variant>
awaitable<std::optional<Variant>> next_frame_of(link::ServiceSocket& socket) {
    auto frame = co_await next_frame(socket);
    if (!frame || !std::holds_alternative<Variant>(*frame)) {
        ADD_FAILURE() << "unexpected frame";
        co_return std::nullopt;
    }
    co_return std::get<Variant>(std::move(*frame));
}

// The next message must be the end of the socket, with this close code.
inline awaitable<void> expect_closed(link::ServiceSocket& socket, std::optional<std::uint16_t> code) {
    const auto message = co_await next_message(socket);
    EXPECT_EQ(message.kind, link::ServiceMessage::Kind::Closed);
    EXPECT_EQ(message.close_code, code);
}

// The next message must be this text.
inline awaitable<void> expect_text(link::ServiceSocket& socket, std::string text) {
    const auto message = co_await next_message(socket);
    EXPECT_EQ(message.kind, link::ServiceMessage::Kind::Text);
    EXPECT_EQ(message.data, text);
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(const link::PeerId& peer) { return std::string(reinterpret_cast<const char*>(peer.data()), 4); }

// A TCP server on 127.0.0.1 that reads one request head and answers with fixed bytes, or never
// answers when there are none.
class FakeServer {
public:
    FakeServer(asio::any_io_executor executor, std::optional<std::string> answer)
        : acceptor_(executor, {asio::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)) {
        asio::co_spawn(executor, serve(), [](std::exception_ptr) {});
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The request head the last connection sent, once read.
    const std::string& request() const { return request_; }
    void stop() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (socket_) socket_->close(ignored);
    }

private:
    awaitable<void> serve() {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        socket_.emplace(std::move(socket));
        asio::streambuf buffer;
        auto [read_error, size] =
            co_await asio::async_read_until(*socket_, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        if (read_error) co_return;
        request_.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
        if (!answer_) {
            // Holds the connection open without a word until the peer gives up.
            co_await asio::async_read(*socket_, buffer, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        co_await asio::async_write(*socket_, asio::buffer(*answer_), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_await asio::async_read(*socket_, buffer, asio::as_tuple(asio::use_awaitable));
    }

    asio::ip::tcp::acceptor acceptor_;
    std::optional<std::string> answer_;
    std::optional<asio::ip::tcp::socket> socket_;
    std::string request_;
};

}  // namespace corvane::test
