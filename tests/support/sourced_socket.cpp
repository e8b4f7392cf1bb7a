/*
 * Opens a TCP socket by hand, binds it to the chosen source address, connects, and runs the
 * WebSocket handshake over it. open() gives either a ready socket or the refusal, and closed()
 * then drains that socket to its end. Failures of the awaited calls come back as error codes in a
 * tuple, not as exceptions.
 */
#include "support/sourced_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace corvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct SourcedSocket::Stream {
    explicit Stream(const asio::any_io_executor& executor) : ws(executor) {}
    websocket::stream<beast::tcp_stream> ws;
};

SourcedSocket::SourcedSocket(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Stream to destroy
// it.
SourcedSocket::SourcedSocket(SourcedSocket&&) noexcept = default;
SourcedSocket& SourcedSocket::operator=(SourcedSocket&&) noexcept = default;
SourcedSocket::~SourcedSocket() = default;

asio::awaitable<std::expected<SourcedSocket, SourcedSocket::Refused>> SourcedSocket::open(std::string source,
                                                                                         std::uint16_t port,
                                                                                         std::string target) {
    auto stream = std::make_unique<Stream>(co_await asio::this_coro::executor);
    auto& socket = beast::get_lowest_layer(stream->ws).socket();
    boost::system::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    // Binding before connecting fixes the address the service sees; port 0 lets the system pick a
    // free one.
    if (!ec) socket.bind({asio::ip::make_address(source, ec), 0}, ec);
    if (ec) co_return std::unexpected(Refused{});
    const asio::ip::tcp::endpoint service{asio::ip::make_address("127.0.0.1"), port};
    auto [connect_error] = co_await socket.async_connect(service, use_tuple);
    if (connect_error) co_return std::unexpected(Refused{});
    websocket::response_type answer;
    auto [handshake_error] =
        co_await stream->ws.async_handshake(answer, "127.0.0.1:" + std::to_string(port), target, use_tuple);
    if (!handshake_error) co_return SourcedSocket(std::move(stream));
    Refused refused{answer.result_int(), {}};
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object, so the code stays empty. A 403 with {"error":"full"} gives status 403 and code
    // "full".
    const auto body = nlohmann::json::parse(answer.body(), nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) refused.code = body["error"];
    co_return std::unexpected(std::move(refused));
}

asio::awaitable<std::optional<std::uint16_t>> SourcedSocket::closed() {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await stream_->ws.async_read(buffer, use_tuple);
        // A close frame from the service ends the read with this error and leaves its code in
        // reason(); a connection that just drops gives another error, and so none.
        if (ec == websocket::error::closed) co_return static_cast<std::uint16_t>(stream_->ws.reason().code);
        if (ec) co_return std::nullopt;
        // Each read appends to the buffer, so without this the messages would pile up.
        buffer.clear();
    }
}

}  // namespace corvane::test
