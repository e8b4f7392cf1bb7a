#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

// A TCP stream, or TLS over one, behind one type: the stream under the signalling service's
// WebSockets, at both ends. Beast's WebSocket and HTTP code over it is compiled once rather than
// once for each kind, and each kind's own operations once rather than for every operation of
// Beast's that calls them: every read, write and teardown goes to the stream it holds with its
// completion handler type-erased.
namespace corvane::link {

class TcpOrTlsStream {
public:
    using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
    using executor_type = boost::asio::any_io_executor;

    explicit TcpOrTlsStream(boost::beast::tcp_stream plain) : stream_(std::move(plain)) {}
    explicit TcpOrTlsStream(TlsStream tls) : stream_(std::move(tls)) {}

    executor_type get_executor() noexcept;

    // The TCP stream itself (at the bottom, under TLS), for connecting, timeouts and options.
    boost::beast::tcp_stream& tcp() noexcept;
    // The TLS stream, for its handshake and shutdown; null for plain TCP.
    TlsStream* tls() noexcept { return std::get_if<TlsStream>(&stream_); }

    // Closes the socket at once: what waits on it ends with an error.
    void close() noexcept;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                start_read(BufferList<boost::asio::mutable_buffer>(buffers), erase<IoHandler>(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                start_write(BufferList<boost::asio::const_buffer>(buffers), erase<IoHandler>(std::move(handler)));
            },
            token, buffers);
    }

    // The end of a WebSocket's closing handshake, as Beast asks it of the stream under it (found
    // by argument-dependent lookup): TLS's close_notify, then TCP's teardown.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, TcpOrTlsStream& stream, Handler&& handler) {
        stream.start_teardown(role, stream.erase<DoneHandler>(std::forward<Handler>(handler)));
    }
    // What Beast's timeouts do to the stream under a WebSocket that timed out.
    friend void beast_close_socket(TcpOrTlsStream& stream) { stream.close(); }

private:
    // A handler of any type, still completed through its own executor (a caller's strand): the
    // executor is carried beside it as an any_io_executor, which the streams' operations can
    // post to, where the type-erased handler's own would not take it.
    template <class Signature>
    using Erased = boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, executor_type>;
    using IoHandler = Erased<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = Erased<void(boost::system::error_code)>;

    template <class Erased, class Handler>
    Erased erase(Handler&& handler) {
        executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
        return boost::asio::bind_executor(std::move(executor), typename Erased::target_type(std::forward<Handler>(handler)));
    }

    // The first buffers of a sequence: a read or a write may move fewer bytes than asked, and
    // Beast's operations go on with the rest.
    template <class Buffer>
    class BufferList {
    public:
        template <class Buffers>
        explicit BufferList(const Buffers& buffers) {
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && count_ < items_.size(); ++it) {
                const Buffer buffer(*it);
                if (buffer.size() > 0) items_[count_++] = buffer;
            }
        }
        const Buffer* begin() const noexcept { return items_.data(); }
        const Buffer* end() const noexcept { return items_.data() + count_; }

    private:
        std::array<Buffer, 16> items_{};
        std::size_t count_ = 0;
    };

    void start_read(BufferList<boost::asio::mutable_buffer> buffers, IoHandler handler);
    void start_write(BufferList<boost::asio::const_buffer> buffers, IoHandler handler);
    void start_teardown(boost::beast::role_type role, DoneHandler handler);

    std::variant<boost::beast::tcp_stream, TlsStream> stream_;
};

}  // namespace corvane::link
