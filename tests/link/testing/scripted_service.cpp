/*
 * Accepts connections on a loopback port, reads each one's HTTP upgrade request and either answers
 * with a queued refusal or completes the WebSocket handshake. An accepted connection becomes a
 * ScriptedPeer and passes through a channel to the test, which takes it with next(). The accepting
 * task and the greetings hold the State by shared_ptr, so it outlives a service destroyed while
 * they still run. A mutex guards the refusals and the upgrade count, which the test and the
 * greetings both touch.
 */
#include "link/testing/scripted_service.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "corvane/base/task.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/service_frame.hpp"
#include "link/testing/test_keys.hpp"

namespace corvane::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Operations awaited with this hand back their error code in a tuple instead of throwing, so a
// connection that ends is an ordinary result here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct ScriptedPeer::Impl {
    explicit Impl(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
};

ScriptedPeer::ScriptedPeer(std::unique_ptr<Impl> impl, std::string target)
    : impl_(std::move(impl)), target_(std::move(target)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
ScriptedPeer::~ScriptedPeer() = default;

asio::awaitable<link::ServiceMessage> ScriptedPeer::read() {
    // async_read appends to the buffer, so without this the previous message would stand in front
    // of the new one.
    impl_->buffer.clear();
    link::ServiceMessage message;
    auto [ec, size] = co_await impl_->ws.async_read(impl_->buffer, use_tuple);
    if (ec) {
        // The code is filled in only if the client's close frame carried one. After a dropped
        // connection or a close without a code, the message goes back as it was constructed.
        if (ec == websocket::error::closed && impl_->ws.reason().code != websocket::close_code::none)
            message.close_code = impl_->ws.reason().code;
        co_return message;
    }
    message.kind = impl_->ws.got_text() ? link::ServiceMessage::Kind::Text : link::ServiceMessage::Kind::Binary;
    message.data = beast::buffers_to_string(impl_->buffer.data());
    co_return message;
}

// The string is taken by value so that it lives in the coroutine's frame until the write has
// finished. A write error is discarded; the test notices a client that has gone at its next
// read().
asio::awaitable<void> ScriptedPeer::send_text(std::string text) {
    impl_->ws.text(true);
    co_await impl_->ws.async_write(asio::buffer(text), use_tuple);
}

asio::awaitable<void> ScriptedPeer::send_binary(std::string bytes) {
    impl_->ws.binary(true);
    co_await impl_->ws.async_write(asio::buffer(bytes), use_tuple);
}

asio::awaitable<void> ScriptedPeer::close(std::optional<std::uint16_t> code) {
    websocket::close_reason reason;
    // Left unset, the reason makes a close frame with an empty payload. async_close then also
    // waits for the client's own close frame, unlike send_close_frame().
    if (code) reason.code = *code;
    co_await impl_->ws.async_close(reason, use_tuple);
}

// For code 1000, which is 0x03E8, the bytes on the wire are 88 02 03 E8.
asio::awaitable<void> ScriptedPeer::send_close_frame(std::uint16_t code) {
    // FIN and the close opcode, an unmasked payload of two bytes: the code, high byte first.
    const std::array<std::uint8_t, 4> frame{0x88, 0x02, static_cast<std::uint8_t>(code >> 8),
                                            static_cast<std::uint8_t>(code & 0xff)};
    // Writing to the TCP socket below the WebSocket stream leaves the stream unaware of the close.
    // Nothing orders this write against the stream's own, so it must not overlap another send.
    co_await asio::async_write(impl_->ws.next_layer(), asio::buffer(frame), use_tuple);
}

void ScriptedPeer::drop() {
    error_code ignored;
    // Errors are ignored, as the client may have ended the connection already.
    beast::get_lowest_layer(impl_->ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl_->ws).close(ignored);
}

struct ScriptedService::State {
    explicit State(asio::any_io_executor executor)
        : strand(asio::make_strand(executor)),
          acceptor(strand, {asio::ip::make_address("127.0.0.1"), 0}),
          peers(unbounded_channel<std::shared_ptr<ScriptedPeer>>()) {}

    // Declared before the acceptor, which is constructed from it.
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::pair<Sender<std::shared_ptr<ScriptedPeer>>, Receiver<std::shared_ptr<ScriptedPeer>>> peers;
    mutable std::mutex mutex;
    // Each upgrade takes one entry from the front, so two calls of refuse_next() refuse the next
    // two upgrades in that order.
    std::deque<std::pair<unsigned, std::string>> refusals;
    std::size_t upgrades = 0;
};

namespace {

asio::awaitable<void> greet(std::shared_ptr<ScriptedService::State> state, tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [read_error, size] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (read_error) co_return;
    std::optional<std::pair<unsigned, std::string>> refusal;
    {
        // The block releases the lock before the next co_await. A mutex held across a suspension
        // could be unlocked on another thread.
        std::lock_guard lock(state->mutex);
        // Counted before the answer is chosen, so refused upgrades and handshakes that fail later
        // are included.
        ++state->upgrades;
        if (!state->refusals.empty()) {
            refusal = std::move(state->refusals.front());
            state->refusals.pop_front();
        }
    }
    if (refusal) {
        http::response<http::string_body> response(static_cast<http::status>(refusal->first), request.version());
        response.set(http::field::content_type, "application/json");
        response.body() = refusal->second;
        // Sets Content-Length from the body, so this has to follow the assignment of the body.
        response.prepare_payload();
        response.keep_alive(false);
        co_await http::async_write(socket, response, use_tuple);
        co_return;
    }
    auto impl = std::make_unique<ScriptedPeer::Impl>(std::move(socket));
    // The request was already read from the socket above, so it is passed in; the stream would
    // otherwise wait for a second one.
    auto [accept_error] = co_await impl->ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    auto peer = std::make_shared<ScriptedPeer>(std::move(impl), std::string(request.target()));
    state->peers.first.try_send(std::move(peer));
}

asio::awaitable<void> accept_all(std::shared_ptr<ScriptedService::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (ec) co_return;
        // A task per connection keeps a slow client from holding up the next accept. The
        // acceptor's executor is the strand, so greetings and the accept loop never run at the
        // same moment.
        spawn(state->acceptor.get_executor(), greet(state, std::move(socket)), "scripted greeting");
    }
}

}  // namespace

ScriptedService::ScriptedService(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {
    spawn_on(state_->strand, accept_all(state_), "scripted service");
}

// Closing the acceptor on its own strand ends the accepting task; cancelling the task instead
// could reach the acceptor after it was closed.
ScriptedService::~ScriptedService() {
    // The captured pointer keeps the State alive until the close has run, which may be after this
    // destructor returns.
    asio::post(state_->strand, [state = state_] {
        error_code ignored;
        state->acceptor.close(ignored);
    });
}

std::string ScriptedService::url() const {
    return fmt::format("http://127.0.0.1:{}", state_->acceptor.local_endpoint().port());
}

void ScriptedService::refuse_next(unsigned status, std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->refusals.emplace_back(status, std::move(body));
}

asio::awaitable<std::shared_ptr<ScriptedPeer>> ScriptedService::next() {
    auto peer = co_await state_->peers.second.recv_for(std::chrono::seconds(10));
    // Both levels of the result must hold a value before the peer can be moved out; otherwise the
    // test gets a null pointer.
    if (!peer || !*peer) co_return nullptr;
    co_return std::move(**peer);
}

std::size_t ScriptedService::upgrades() const {
    std::lock_guard lock(state_->mutex);
    return state_->upgrades;
}

std::string joined_frame() { return R"({"peer":"0000002a","seen":"0","t":"joined"})"; }

std::string msg_frame(const link::Signal& signal) {
    return link::compact_json(nlohmann::json{{"data", link::signal_to_value(signal)}, {"peer", "00000001"}, {"t", "msg"}});
}

std::optional<link::Hello> hello_of(const std::string& text) {
    // With exceptions turned off, malformed text parses to a discarded value. That is not an
    // object, so it ends in nullopt below.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    // is_object() has to be tested first, because value() throws on anything else.
    if (!value.is_object() || value.value("t", "") != "msg" || !value.contains("data")) return std::nullopt;
    const auto signal = link::signal_from_value(value["data"]);
    if (!signal || !std::holds_alternative<link::Hello>(*signal)) return std::nullopt;
    return std::get<link::Hello>(*signal);
}

link::ByteArray<16> nonce_of(const link::Hello& hello) { return link::test::array_from_hex<16>(hello.nonce); }

}  // namespace corvane::test
