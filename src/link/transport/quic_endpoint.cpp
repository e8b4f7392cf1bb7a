/*
 * Runs the connections that share one mux on a single strand. Two long-lived coroutines feed them
 * arriving datagrams and expired timers; after such input a connection has its events dispatched
 * and is flushed, which sends what it has ready, arms the shared timer and drops the connection
 * once it is finished. Packets find their connection by remote address. An Initial packet from an
 * unknown address becomes an Incoming for the host to accept, refuse or ignore, and the address
 * sits in attempts_ meanwhile. This state has no lock, so calls from outside spawn or post onto
 * the strand.
 */
#include "transport/quic_endpoint.hpp"

#include <algorithm>


namespace corvane::link {

namespace {

// Datagrams fed to the connections before they get to send: enough to answer many packets
// with one acknowledgement, few enough that timers and senders are not kept waiting.
constexpr std::size_t kReceiveBatch = 64;
// Attempts of unknown peers waiting for the host's decision; more are dropped (their clients
// try again).
constexpr std::size_t kIncomingCapacity = 64;

QuicAddress quic_address(const SocketAddress& address) { return address.to_dual_stack_endpoint(); }

}  // namespace

// The loops are spawned after construction because they need a shared pointer to the endpoint.
// Each keeps its copy while it runs, so dropping the outside pointers does not end the endpoint;
// close() does.
std::shared_ptr<QuicEndpoint> QuicEndpoint::start(const asio::any_io_executor& executor, std::shared_ptr<Mux> mux,
                                                  bool accepts, std::shared_ptr<const QuicConfig> standing) {
    auto endpoint = std::make_shared<QuicEndpoint>(Key{}, executor, std::move(mux), accepts, std::move(standing));
    endpoint->receive_task_ = spawn_on(endpoint->strand_, receive_loop(endpoint), "quic receive");
    endpoint->timer_task_ = spawn_on(endpoint->strand_, timer_loop(endpoint), "quic timers");
    return endpoint;
}

QuicEndpoint::QuicEndpoint(Key, const asio::any_io_executor& executor, std::shared_ptr<Mux> mux, bool accepts,
                           std::shared_ptr<const QuicConfig> standing)
    : strand_(asio::make_strand(executor)),
      mux_(std::move(mux)),
      accepts_(accepts),
      standing_(std::move(standing)),
      incoming_(channel<Incoming>(kIncomingCapacity)),
      packet_(kMaxPacketSize),
      timer_(strand_) {}

asio::awaitable<std::optional<Incoming>> QuicEndpoint::next_incoming() { return incoming_.second.recv(); }

asio::awaitable<Result<std::shared_ptr<LinkConnection>>> QuicEndpoint::connect(std::shared_ptr<const QuicConfig> config,
                                                                               SocketAddress remote,
                                                                               std::string server_name) {
    co_return co_await asio::co_spawn(
        strand_, connect_on_strand(shared_from_this(), std::move(config), std::move(remote), std::move(server_name)),
        asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<LinkConnection>>> QuicEndpoint::connect_on_strand(
    std::shared_ptr<QuicEndpoint> self, std::shared_ptr<const QuicConfig> config, SocketAddress remote,
    std::string server_name) {
    // Checked here rather than in connect() because closed_ changes on the strand.
    if (self->closed_) co_return fail("the endpoint is closed");
    auto quic = QuicConnection::connect(std::move(config), quic_address(self->mux_->local()), quic_address(remote),
                                        server_name, QuicClock::now());
    if (!quic) co_return fail(std::move(quic.error()));
    co_return self->add(remote, std::move(*quic));
}

// A new connection may have packets to write before anything arrives: a client its first flight, a
// server its answer to the packet it has just read. Dispatching and flushing here sends them and
// arms the first timer.
std::shared_ptr<LinkConnection> QuicEndpoint::add(const SocketAddress& remote, std::unique_ptr<QuicConnection> quic) {
    auto connection = std::make_shared<LinkConnection>(shared_from_this(), remote);
    connection->quic_ = std::move(quic);
    connections_[remote] = connection;
    connection->dispatch_events();
    flush(*connection);
    return connection;
}

void QuicEndpoint::close(std::uint64_t code, std::string reason) {
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
        if (self->closed_) return;
        self->closed_ = true;
        self->incoming_.second.close();
        while (self->incoming_.second.try_recv()) {
        }
        // Iterates over a copy, since flush() can erase a finished connection from connections_
        // and invalidate the iterator.
        const auto connections = self->connections_;
        for (const auto& [remote, connection] : connections) {
            connection->quic_->close(code, reason, QuicClock::now());
            connection->dispatch_events();
            self->flush(*connection);
        }
        // The close packets are out; nothing more is answered.
        self->connections_.clear();
        self->timer_.cancel();
        self->receive_task_.abort();
        self->timer_task_.abort();
    });
}

asio::awaitable<void> QuicEndpoint::receive_loop(std::shared_ptr<QuicEndpoint> self) {
    std::vector<std::shared_ptr<LinkConnection>> touched;
    for (;;) {
        auto datagram = co_await self->mux_->receive();
        if (!datagram || self->closed_) co_return;
        self->on_datagram(std::move(*datagram), touched);
        // Counts from 1 because the awaited datagram is already in the batch: at most 63 more are
        // taken without waiting. If all 64 come from one peer, touched holds its connection once,
        // so it is flushed once.
        for (std::size_t more = 1; more < kReceiveBatch; ++more) {
            auto next = self->mux_->try_receive();
            if (!next) break;
            self->on_datagram(std::move(*next), touched);
        }
        for (const auto& connection : touched) {
            connection->dispatch_events();
            connection->progress_.first.send(connection->progress_.first.get() + 1);
            self->flush(*connection);
        }
        touched.clear();
    }
}

void QuicEndpoint::on_datagram(ReceivedDatagram datagram, std::vector<std::shared_ptr<LinkConnection>>& touched) {
    if (const auto it = connections_.find(datagram.quic_addr); it != connections_.end()) {
        it->second->quic_->receive(datagram.bytes, QuicClock::now());
        if (std::find(touched.begin(), touched.end(), it->second) == touched.end()) touched.push_back(it->second);
        return;
    }
    // While an address is in attempts_, further packets from it are dropped, so a client that
    // repeats its Initial does not queue a second attempt.
    if (!accepts_ || closed_ || attempts_.contains(datagram.quic_addr)) return;
    if (!QuicConnection::is_initial(datagram.bytes)) return;
    attempts_.insert(datagram.quic_addr);
    const SocketAddress remote = datagram.quic_addr;
    if (!incoming_.first.try_send(Incoming(weak_from_this(), remote, std::move(datagram.bytes)))) {
        // The queue did not take the attempt, so the address is freed and a later try by the
        // client can be considered.
        attempts_.erase(remote);
    }
}

asio::awaitable<void> QuicEndpoint::timer_loop(std::shared_ptr<QuicEndpoint> self) {
    for (;;) {
        error_code ec;
        co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (self->closed_) co_return;
        // Moving the expiry cancels the pending wait with an error; looping waits again on the new
        // deadline.
        if (ec) continue;  // re-armed earlier
        self->on_timer();
    }
}

// Resetting armed_ lets the flushes below pick the earliest deadline afresh, which is why
// connections that are not due are flushed too.
void QuicEndpoint::on_timer() {
    const QuicTime now = QuicClock::now();
    armed_ = QuicTime::max();
    const auto connections = connections_;
    for (const auto& [remote, connection] : connections) {
        const auto due = connection->quic_->next_timer();
        if (due && *due <= now) {
            connection->quic_->on_timer(now);
            connection->dispatch_events();
        }
        flush(*connection);
    }
    // No flush armed the timer, so its expiry is still in the past and the next wait would return
    // at once, spinning the loop.
    if (armed_ == QuicTime::max()) timer_.expires_at(QuicTime::max());
}

// Nothing is written while unsent_ holds a packet: data stays inside the connection and packets
// keep their order. Callers need their own reference to the connection, as forget() may release
// the one in the map.
void QuicEndpoint::flush(LinkConnection& connection) {
    QuicConnection& quic = *connection.quic_;
    if (unsent_.empty()) {
        const QuicTime now = QuicClock::now();
        while (const std::size_t size = quic.write_packet(packet_, now)) {
            const std::span<const std::uint8_t> packet(packet_.data(), size);
            if (mux_->send_transmit(connection.remote_, packet) == SendResult::WouldBlock) {
                // Copied because packet_ is reused by the next write, and the connection has
                // already given this packet up as written.
                unsent_.emplace_back(connection.remote_, Bytes(packet.begin(), packet.end()));
                resume_when_writable();
                break;
            }
        }
    }
    connection.dispatch_events();
    if (quic.is_finished()) {
        forget(connection);
        return;
    }
    if (const auto due = quic.next_timer()) arm_timer(*due);
}

// The socket's send buffer is full (a burst on a direct path): what was not sent waits, and
// every connection writes again once the socket can take more.
void QuicEndpoint::resume_when_writable() {
    // A size of 1 means the list was empty until now, so no waiter is running yet.
    if (unsent_.size() == 1) asio::co_spawn(strand_, send_when_writable(shared_from_this()), asio::detached);
}

asio::awaitable<void> QuicEndpoint::send_when_writable(std::shared_ptr<QuicEndpoint> self) {
    co_await self->mux_->wait_writable();
    auto unsent = std::exchange(self->unsent_, {});
    for (std::size_t i = 0; i < unsent.size(); ++i) {
        if (self->mux_->send_transmit(unsent[i].first, unsent[i].second) == SendResult::WouldBlock) {
            // The blocked packet and those after it go back, while earlier ones are gone. Nothing
            // suspends between the exchange and here, so no newer packet can be overwritten.
            self->unsent_.assign(std::make_move_iterator(unsent.begin() + static_cast<std::ptrdiff_t>(i)),
                                 std::make_move_iterator(unsent.end()));
            asio::co_spawn(self->strand_, send_when_writable(self), asio::detached);
            co_return;
        }
    }
    // Connections that were held back while unsent_ was occupied get to write now.
    const auto connections = self->connections_;
    for (const auto& [remote, connection] : connections) self->flush(*connection);
}

// Only moves the timer earlier. With deadlines of 30, 10 and 20 ms, it is set to 30, then 10, and
// 20 is ignored; the wake-up at 10 rearms for the rest.
void QuicEndpoint::arm_timer(QuicTime deadline) {
    if (deadline >= armed_) return;
    armed_ = deadline;
    timer_.expires_at(deadline);
}

void QuicEndpoint::forget(const LinkConnection& connection) {
    const auto it = connections_.find(connection.remote_);
    // The pointer comparison keeps an old connection from removing a newer one stored under the
    // same address.
    if (it != connections_.end() && it->second.get() == &connection) connections_.erase(it);
}

void QuicEndpoint::release_attempt(const SocketAddress& remote) {
    asio::post(strand_, [self = shared_from_this(), remote] { self->attempts_.erase(remote); });
}

asio::awaitable<Result<std::shared_ptr<LinkConnection>>> Incoming::accept(std::shared_ptr<const QuicConfig> config) {
    // Taking the endpoint out makes an attempt answerable once: a second accept() or refuse()
    // finds an empty pointer.
    auto endpoint = std::exchange(state_->endpoint, {}).lock();
    if (!endpoint) co_return fail("the attempt was answered, or its endpoint is gone");
    if (!config) config = endpoint->standing_;
    if (!config) co_return fail("no server configuration");
    // Bound before the call because endpoint is moved into an argument of it; the coroutine's copy
    // keeps the strand alive.
    auto& strand = endpoint->strand_;
    co_return co_await asio::co_spawn(
        strand,
        QuicEndpoint::accept_on_strand(std::move(endpoint), std::move(config), state_->remote,
                                       std::move(state_->first_packet)),
        asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<LinkConnection>>> QuicEndpoint::accept_on_strand(
    std::shared_ptr<QuicEndpoint> self, std::shared_ptr<const QuicConfig> config, SocketAddress remote,
    Bytes first_packet) {
    // There is no suspension from here to add(), so no datagram from this address can be handled
    // in between and start another attempt.
    self->attempts_.erase(remote);
    if (self->closed_) co_return fail("the endpoint is closed");
    auto quic = QuicConnection::accept(std::move(config), quic_address(self->mux_->local()), quic_address(remote),
                                       first_packet, QuicClock::now());
    if (!quic) co_return fail(std::move(quic.error()));
    co_return self->add(remote, std::move(*quic));
}

// The send result is not examined: if the refusal does not go out, the address is already free and
// a repeated Initial becomes a new attempt.
void Incoming::refuse() {
    auto endpoint = std::exchange(state_->endpoint, {}).lock();
    if (!endpoint) return;
    asio::post(endpoint->strand_, [endpoint, remote = state_->remote, packet = std::move(state_->first_packet)] {
        endpoint->attempts_.erase(remote);
        const Bytes refusal = QuicConnection::refusal(packet);
        if (!refusal.empty()) endpoint->mux_->send_transmit(remote, refusal);
    });
}

// Does nothing for an attempt already accepted or refused, since that emptied the endpoint
// pointer.
void Incoming::State::ignore() {
    if (auto owner = std::exchange(endpoint, {}).lock()) owner->release_attempt(remote);
}

}  // namespace corvane::link
