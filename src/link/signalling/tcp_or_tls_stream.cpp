/*
 * Gives callers one stream type whether the connection is plain TCP or TLS over TCP. Calls visit
 * the variant in stream_ and forward to the alternative it holds; close goes through tcp() to the
 * socket underneath. Completion handlers are moved on, since a visit runs its lambda once.
 */
#include "corvane/link/tcp_or_tls_stream.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace corvane::link {

TcpOrTlsStream::executor_type TcpOrTlsStream::get_executor() noexcept {
    return std::visit([](auto& stream) -> executor_type { return stream.get_executor(); }, stream_);
}

boost::beast::tcp_stream& TcpOrTlsStream::tcp() noexcept {
    return std::visit([](auto& stream) -> boost::beast::tcp_stream& { return boost::beast::get_lowest_layer(stream); },
                      stream_);
}

void TcpOrTlsStream::close() noexcept {
    boost::system::error_code ignored;
    // Closes the socket below any TLS layer, so no TLS shutdown is exchanged and pending
    // operations end with an error.
    tcp().socket().close(ignored);
}

void TcpOrTlsStream::start_read(BufferList<boost::asio::mutable_buffer> buffers, IoHandler handler) {
    std::visit([&](auto& stream) { stream.async_read_some(buffers, std::move(handler)); }, stream_);
}

void TcpOrTlsStream::start_write(BufferList<boost::asio::const_buffer> buffers, IoHandler handler) {
    std::visit([&](auto& stream) { stream.async_write_some(buffers, std::move(handler)); }, stream_);
}

void TcpOrTlsStream::start_teardown(boost::beast::role_type role, DoneHandler handler) {
    std::visit(
        [&](auto& stream) {
            using boost::beast::websocket::async_teardown;
            // Unqualified, so that overload resolution can pick the teardown belonging to the held
            // stream type.
            async_teardown(role, stream, std::move(handler));
        },
        stream_);
}

}  // namespace corvane::link
