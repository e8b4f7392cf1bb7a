/*
 * Listens on one TCP socket and takes each accepted connection through the optional TLS handshake
 * to serve_connection. Starting prepares TLS, binds, and spawns the accept loop, which in turn
 * spawns one coroutine per connection. These coroutines share one Impl, holding the options,
 * rooms, wake board and connection counts, and each keeps a reference to it. Stopping closes only
 * the acceptor, so connections already accepted go on.
 */
#include "server.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "corvane/base/log.hpp"
#include "service_state.hpp"
#include "service_log.hpp"

namespace corvane::signal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Errors come back as values to unpack, so an ordinary network failure does not throw inside a
// coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);


// Sends small frames at once instead of letting TCP gather them. A failure costs only delay, so it
// is ignored.
void set_no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

// Shared with every coroutine of the service, so that coroutines the io_context destroys after
// the Server is gone still find it.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, ServerOptions opts) : io(io), state(std::move(opts)), acceptor(io) {}

    asio::io_context& io;
    ServiceState state;
    tcp::acceptor acceptor;
    // Empty means plain connections; serve() picks its path by this.
    std::optional<asio::ssl::context> tls;

    // Neither file means plain service, and one without the other is an error, so a half-given TLS
    // configuration never falls back to plain.
    Status setup_tls() {
        const auto& options = state.options;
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
            // The context was created before the files were loaded, so it is removed again: a set
            // context is always a fully loaded one.
            tls.reset();
            return fail("TLS set-up: {}", e.what());
        }
        return {};
    }

    awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // Closing the acceptor in stop() ends the pending accept with this error, which is how
            // the loop finishes.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of file descriptors, most likely: give open sockets time to end instead
                // of spinning on the listening socket.
                log::warn(kSignalLog, "accept failed: {}", ec.message());
                asio::steady_timer pause(io, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // The handler takes the exception of a failed connection and logs it, so that it does
            // not escape through the io_context and end the other connections.
            asio::co_spawn(io, serve(self, std::move(socket)), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    log::error(kSignalLog, "a connection failed: {}", ex.what());
                }
            });
        }
    }

    // The coroutine's copy of `self` keeps the service alive while the connection lasts.
    awaitable<void> serve(std::shared_ptr<Impl>, tcp::socket socket) {
        boost::system::error_code ec;
        // This fails when the peer has already gone. The slot needs the address, so such a
        // connection ends before it is counted.
        auto remote = socket.remote_endpoint(ec);
        if (ec) co_return;
        // Taken before the handshake, so connections still in it count too. It lives in the
        // coroutine's frame, so every way out gives the place back.
        ConnectionSlot slot(state, remote.address());
        set_no_delay(socket);
        boost::beast::tcp_stream stream(std::move(socket));
        // Set before the handshake so that a client that stalls in it is cut off.
        stream.expires_after(state.options.request_timeout);
        if (!tls) {
            co_await serve_connection(state, link::TcpOrTlsStream(std::move(stream)), slot);
            co_return;
        }
        link::TcpOrTlsStream::TlsStream secure(std::move(stream), *tls);
        auto [handshake] = co_await secure.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (handshake) {
            log::debug(kSignalLog, "TLS handshake with {} failed: {}", remote.address().to_string(), handshake.message());
            co_return;
        }
        co_await serve_connection(state, link::TcpOrTlsStream(std::move(secure)), slot);
    }
};

Server::Server(asio::io_context& io, ServerOptions options) : impl_(std::make_shared<Impl>(io, std::move(options))) {}

// Gives up one reference only: the accept loop and the connections hold their own, so stop() is
// what ends accepting.
Server::~Server() = default;

Result<tcp::endpoint> Server::start() {
    // TLS comes first, so a bad certificate or key is reported before the port is taken.
    if (auto tls = impl_->setup_tls(); !tls) return std::unexpected(tls.error());
    boost::system::error_code ec;
    auto& acceptor = impl_->acceptor;
    const auto& endpoint = impl_->state.options.listen;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted service bind while old connections on the port still linger. Each step runs
    // only if the one before succeeded, so ec keeps the first error.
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
