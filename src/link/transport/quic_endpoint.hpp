#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/task.hpp"
#include "paths/mux.hpp"
#include "transport/link_connection.hpp"
#include "transport/quic_config.hpp"

namespace corvane::link {

class Incoming;

// The QUIC endpoint of a mux: its connections and the driver that runs them. Everything QUIC
// does happens on the endpoint's one strand: the packets the mux received are fed to their
// connection (by the placeholder address they came from), timers run when due, and what the
// connections have to send goes to the mux's send_transmit. A client's endpoint dials; a host's
// also hands out the connection attempts of unknown peers as Incoming.
//
// The endpoint runs until close(), held by its driver. It owns its connections until they have
// finished (or it closes); they refer back to it only weakly, so an endpoint is never kept by
// its own connections.
class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
    struct Key {};

public:
    // Starts the driver on a new strand over `executor`. `accepts` says whether attempts of
    // unknown peers are handed out (a host) or dropped (a client). `standing` is the server
    // configuration for an attempt accepted without one of its own.
    static std::shared_ptr<QuicEndpoint> start(const asio::any_io_executor& executor, std::shared_ptr<Mux> mux,
                                               bool accepts, std::shared_ptr<const QuicConfig> standing = nullptr);

    QuicEndpoint(Key, const asio::any_io_executor& executor, std::shared_ptr<Mux> mux, bool accepts,
                 std::shared_ptr<const QuicConfig> standing);
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;

    const std::shared_ptr<Mux>& mux() const { return mux_; }

    // Dials the peer known by `remote` with a client configuration; the handshake goes on in the
    // connection (LinkConnection::established).
    asio::awaitable<Result<std::shared_ptr<LinkConnection>>> connect(std::shared_ptr<const QuicConfig> config,
                                                                     SocketAddress remote, std::string server_name);

    // The next attempt of an unknown peer; none once the endpoint is closed.
    asio::awaitable<std::optional<Incoming>> next_incoming();

    // Closes every connection with the code and reason, hands out no more attempts, and stops
    // the driver.
    void close(std::uint64_t code, std::string reason);

private:
    friend class LinkConnection;
    friend class SendStream;
    friend class RecvStream;
    friend class Incoming;

    // The driver's two tasks; each holds the endpoint until close() stops it.
    static asio::awaitable<void> receive_loop(std::shared_ptr<QuicEndpoint> self);
    static asio::awaitable<void> timer_loop(std::shared_ptr<QuicEndpoint> self);
    static asio::awaitable<Result<std::shared_ptr<LinkConnection>>> connect_on_strand(
        std::shared_ptr<QuicEndpoint> self, std::shared_ptr<const QuicConfig> config, SocketAddress remote,
        std::string server_name);
    static asio::awaitable<Result<std::shared_ptr<LinkConnection>>> accept_on_strand(
        std::shared_ptr<QuicEndpoint> self, std::shared_ptr<const QuicConfig> config, SocketAddress remote,
        Bytes first_packet);
    std::shared_ptr<LinkConnection> add(const SocketAddress& remote, std::unique_ptr<QuicConnection> quic);
    void on_datagram(ReceivedDatagram datagram, std::vector<std::shared_ptr<LinkConnection>>& touched);
    void on_timer();
    // Writes what the connection has to send; stops at a send that would block and resumes
    // once the socket can send again.
    void flush(LinkConnection& connection);
    void resume_when_writable();
    static asio::awaitable<void> send_when_writable(std::shared_ptr<QuicEndpoint> self);
    void arm_timer(QuicTime deadline);
    void forget(const LinkConnection& connection);
    void release_attempt(const SocketAddress& remote);

    const asio::strand<asio::any_io_executor> strand_;
    const std::shared_ptr<Mux> mux_;
    const bool accepts_;
    const std::shared_ptr<const QuicConfig> standing_;
    std::pair<Sender<Incoming>, Receiver<Incoming>> incoming_;

    // Strand only.
    std::unordered_map<SocketAddress, std::shared_ptr<LinkConnection>> connections_;
    std::unordered_set<SocketAddress> attempts_;  // peers whose Incoming is out
    std::vector<std::uint8_t> packet_;
    std::vector<std::pair<SocketAddress, Bytes>> unsent_;  // waiting for the socket to be writable
    asio::steady_timer timer_;
    QuicTime armed_ = QuicTime::max();
    bool closed_ = false;
    TaskHandle receive_task_;
    TaskHandle timer_task_;
};

// A connection attempt of a peer the endpoint does not know yet: its first packet, waiting for
// the host's decision. Copies share the attempt; when the last one goes unanswered, the attempt
// is ignored.
class Incoming {
public:
    // Weak: attempts wait in the endpoint's own queue.
    Incoming(std::weak_ptr<QuicEndpoint> endpoint, SocketAddress remote, Bytes first_packet)
        : state_(std::make_shared<State>(std::move(endpoint), std::move(remote), std::move(first_packet))) {}

    const SocketAddress& remote() const { return state_->remote; }

    // Accepts the attempt with a server configuration (the endpoint's standing one when none is
    // given); the handshake goes on in the connection.
    asio::awaitable<Result<std::shared_ptr<LinkConnection>>> accept(std::shared_ptr<const QuicConfig> config = nullptr);
    // Tells the peer at once that the connection is refused.
    void refuse();
    // Sends nothing; the peer's next attempt comes out as a new Incoming.
    void ignore() { state_->ignore(); }

private:
    struct State {
        State(std::weak_ptr<QuicEndpoint> endpoint, SocketAddress remote, Bytes first_packet)
            : endpoint(std::move(endpoint)), remote(std::move(remote)), first_packet(std::move(first_packet)) {}
        ~State() { ignore(); }
        void ignore();

        std::weak_ptr<QuicEndpoint> endpoint;  // empty once answered
        SocketAddress remote;
        Bytes first_packet;
    };

    std::shared_ptr<State> state_;
};

}  // namespace corvane::link
