/*
 * Carries QUIC, path probes and STUN over one UDP socket, with a relay queue beside it. Incoming
 * datagrams are sorted by their bytes: QUIC goes to a bounded queue that poll_received empties,
 * probes to their connection's inbox, STUN answers to the query waiting for them. Outgoing QUIC is
 * routed by destination to the direct path, the relay or both. The probe inboxes and the pending
 * STUN queries each have a mutex of their own. Without a socket only the relay side works.
 */
#include "paths/mux.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/platform/udp_socket_options.hpp"

namespace corvane::link {

namespace {

constexpr std::string_view kMuxLog = "vererav::mux";
// A UDP length field holds at most 65535, so no datagram is cut short.
constexpr std::size_t kReceiveBufferSize = 65536;
// Datagrams read without the runtime after one asynchronous receive.
constexpr int kReceiveBurst = 64;
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(5);
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;
constexpr int kSocketSendBuffer = 2 * 1024 * 1024;

bool is_reset(const error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_refused;
}

// What the receive task does after a failed receive: a reset (an ICMP answer to an earlier
// send) is retried at once, anything else after a short pause so that a broken socket does not
// spin.
bool pause_after(const error_code& ec) {
    log::trace(kMuxLog, "udp receive: {}", ec.message());
    return !is_reset(ec);
}

// After each asynchronous receive the task reads what else is waiting with plain non-blocking
// calls, up to kReceiveBurst datagrams, so that a burst costs one pass through the runtime.
asio::awaitable<void> mux_receive_task(std::weak_ptr<Mux> weak, std::shared_ptr<UdpSocket> socket) {
    // One buffer serves every receive, so whatever demux_datagram passes on must be copied before
    // it returns.
    Bytes buffer(kReceiveBufferSize);
    boost::asio::ip::udp::endpoint from;
    for (;;) {
        error_code ec;
        std::size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                            asio::redirect_error(asio::use_awaitable, ec));
        // The receive was cancelled or the socket closed; trying again would be pointless.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (pause_after(ec)) co_await sleep_for(kReceiveErrorPause);
            continue;
        }
        // Locked only once a datagram is there: holding the mux while waiting would keep it alive
        // for good, and its destructor, which stops this task, would never run.
        const std::shared_ptr<Mux> mux = weak.lock();
        if (!mux) co_return;
        mux->demux_datagram(SocketAddress::from_endpoint(from), std::span(buffer).first(n));
        for (int i = 0; i < kReceiveBurst; ++i) {
            // Relies on the non-blocking mode start_mux sets; on a blocking socket this call would
            // hold up the runtime's thread once nothing is waiting.
            n = socket->receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec == asio::error::would_block) break;
            if (ec) {
                if (pause_after(ec)) co_await sleep_for(kReceiveErrorPause);
                break;
            }
            mux->demux_datagram(SocketAddress::from_endpoint(from), std::span(buffer).first(n));
        }
    }
}

}  // namespace

// A socket from bind_mux_socket is an IPv6 one that carries IPv4 too, so the destination is passed
// in its dual-stack form. The error is returned unjudged; send_transmit tells a full socket from a
// failed send.
error_code write_to_socket(UdpSocket& socket, const SocketAddress& to, ByteView bytes) {
    error_code ec;
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to.to_dual_stack_endpoint(), 0, ec);
    return ec;
}

// Delegates so that a single channel supplies both ends: the other constructor moves sender and
// receiver out of the same pair.
Mux::Mux(Key, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx, MuxWriter writer)
    : Mux(channel<ReceivedDatagram>(kReceiveQueueCapacity), std::move(socket), std::move(relay_tx),
          std::move(writer)) {}

Mux::Mux(ReceiveQueue queue, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx, MuxWriter writer)
    : received_tx_(std::move(queue.first)),
      received_rx_(std::move(queue.second)),
      relay_tx_(std::move(relay_tx)),
      socket_(socket ? std::make_shared<UdpSocket>(std::move(*socket)) : nullptr),
      writer_(std::move(writer)) {
    // There is a strand exactly when there is a socket; start_receiving and wait_writable
    // dereference it on that condition.
    if (socket_) socket_strand_.emplace(asio::make_strand(socket_->get_executor()));
}

// The receive task holds only a weak reference: the mux's end is its stop signal.
Mux::~Mux() {
    if (receive_task_) receive_task_.abort();
}

// Needs a socket and a finished shared_ptr, so it cannot be part of the constructor. `self`
// becomes a weak pointer in the call.
void Mux::start_receiving(const std::shared_ptr<Mux>& self) {
    receive_task_ = spawn_on(*socket_strand_, mux_receive_task(self, socket_), "mux receive");
}

// Endpoint side.

void Mux::remove_connection(const MuxConnectionPtr& connection) {
    // The tables come first, the reverse of set_probe_route, so that new probes stop matching the
    // connection before its inbox goes.
    tables_.remove_connection(connection);
    // Locals are destroyed in reverse order, so declaring this before the lock means that whatever
    // closing the inbox sets off runs with the mutex free.
    std::optional<Sender<ProbeArrival>> inbox;  // released after the lock
    std::lock_guard lock(probe_inboxes_mutex_);
    if (const auto found = probe_inboxes_.find(connection); found != probe_inboxes_.end()) {
        inbox.emplace(std::move(found->second));
        probe_inboxes_.erase(found);
    }
}

void Mux::deliver_relayed(const RelayRoute& route, ByteView batch) {
    // A batch on a route that belongs to no connection is dropped whole.
    const MuxConnectionPtr connection = tables_.by_route(route);
    if (!connection) return;
    for_each_relayed(batch, [&](ByteView datagram) {
        // When the queue is full the datagram is lost, which QUIC makes good like any loss on the
        // network.
        received_tx_.try_send({connection->quic_addr(), {datagram.begin(), datagram.end()}});
    });
}

// Path prober side.

void Mux::set_probe_route(const MuxConnectionPtr& connection, const ProbeId& id, Sender<ProbeArrival> inbox) {
    std::optional<Sender<ProbeArrival>> replaced;  // released after the lock
    {
        std::lock_guard lock(probe_inboxes_mutex_);
        // try_emplace leaves `inbox` alone when the connection has one already.
        const auto [slot, added] = probe_inboxes_.try_emplace(connection, std::move(inbox));
        if (!added) replaced.emplace(std::exchange(slot->second, std::move(inbox)));
    }
    // Set last: a probe under a new id can then only reach the new inbox, not the one just
    // replaced.
    tables_.set_probe_id(connection, id);
}

error_code Mux::send_direct(const SocketAddress& address, ByteView bytes) {
    // A relay-only mux reports an error here, whereas send_transmit can fall back on the relay.
    if (!socket_) return asio::error::bad_descriptor;
    return writer_(*socket_, address, bytes);
}

// STUN side.

void Mux::add_pending_stun(const StunTransactionId& id, PendingStun pending) {
    // A second query under the same id pushes out the first, whose reply is released after the
    // lock and which then sees it closed.
    std::optional<PendingStun> replaced;
    std::lock_guard lock(pending_stun_mutex_);
    if (auto found = pending_stun_.find(id); found != pending_stun_.end()) {
        replaced.emplace(std::move(found->second));
        pending_stun_.erase(found);
    }
    pending_stun_.emplace(id, std::move(pending));
}

// Does nothing when the id is gone already, as after an answer, so a query may call it however it
// ended.
void Mux::remove_pending_stun(const StunTransactionId& id) {
    std::optional<PendingStun> removed;
    std::lock_guard lock(pending_stun_mutex_);
    if (auto found = pending_stun_.find(id); found != pending_stun_.end()) {
        removed.emplace(std::move(found->second));
        pending_stun_.erase(found);
    }
}

// None also when the socket can no longer name its endpoint; the gathering task takes that as its
// end.
std::optional<std::uint16_t> Mux::local_port() const {
    if (!socket_) return std::nullopt;
    error_code ec;
    const auto endpoint = socket_->local_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint.port();
}

// QUIC side.

SendResult Mux::send_transmit(const SocketAddress& destination, ByteView contents,
                              std::optional<std::size_t> segment_size) {
    const std::optional<TransmitRoute> route = tables_.transmit_route(destination);
    // Reported as sent, because WouldBlock would make QUIC wait for a socket that is not the
    // obstacle; to QUIC the datagrams are simply lost.
    if (!route) return SendResult::Sent;
    const bool direct = route->direct && socket_;
    // 3000 bytes with a segment size of 1200 go out as 1200, 1200 and 600; without a segment size
    // they are one datagram. The minimum of 1 keeps the loop moving if the size is 0.
    const std::size_t step = std::max<std::size_t>(1, segment_size.value_or(contents.size()));
    for (std::size_t offset = 0; offset < contents.size(); offset += step) {
        const auto segment = contents.subspan(offset, std::min(step, contents.size() - offset));
        if (direct) {
            const error_code ec = writer_(*socket_, *route->direct, segment);
            // The result does not say how many segments went out before this one, so a retry with
            // the same contents repeats them; QUIC discards duplicate packets.
            if (ec == asio::error::would_block || ec == asio::error::try_again) return SendResult::WouldBlock;
            // Any other error counts as a lost datagram and not as a failure of the call; with
            // also_relay set the segment still takes the relay.
            if (ec) log::trace(kMuxLog, "direct send to {}: {}", *route->direct, ec.message());
            if (!route->also_relay) continue;
        }
        if (route->relay) relay(*route->relay, segment);
    }
    return SendResult::Sent;
}

asio::awaitable<void> Mux::wait_writable() {
    if (!socket_) co_return;
    // The wait runs on the receive task's strand, so the two do not use the socket object at the
    // same time; the caller resumes on its own executor.
    co_await asio::co_spawn(*socket_strand_, socket_->async_wait(UdpSocket::wait_write, asio::use_awaitable),
                            asio::use_awaitable);
}

// Never waits. Slots are filled from the front, and fewer than asked means the queue was empty at
// that moment.
std::size_t Mux::poll_received(std::span<ReceivedDatagram> slots) {
    std::size_t taken = 0;
    while (taken < slots.size()) {
        auto datagram = received_rx_.try_recv();
        if (!datagram) break;
        slots[taken++] = std::move(*datagram);
    }
    return taken;
}

void Mux::relay(const RelayRoute& route, ByteView segment) {
    // The segment is copied because it belongs to the caller and the queue outlasts this call. A
    // refused one is only counted; relaxed order is enough, as nothing else is read on the
    // strength of the counter.
    if (!relay_tx_.try_send({{segment.begin(), segment.end()}, route})) {
        relay_dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

// The receive path.

void Mux::demux_datagram(const SocketAddress& source, ByteView bytes) {
    switch (datagram_kind(bytes)) {
        case DatagramKind::StunAnswer: receive_stun_answer(source, bytes); break;
        case DatagramKind::Probe: receive_probe(source, bytes); break;
        case DatagramKind::Quic: receive_quic(source, bytes); break;
    }
}

// Consumed whatever the outcome: a datagram that looks like a STUN answer never reaches QUIC.
void Mux::receive_stun_answer(const SocketAddress& source, ByteView bytes) {
    const StunTransactionId id = stun_transaction_id(bytes);
    std::optional<PendingStun> pending;
    {
        std::lock_guard lock(pending_stun_mutex_);
        const auto found = pending_stun_.find(id);
        // An answer from another address leaves the query waiting for the real one.
        if (found == pending_stun_.end() || found->second.server != source) return;
        // Taken out under the lock, so of two answers only the first can reply; the parsing then
        // runs with the mutex free.
        pending.emplace(std::move(found->second));
        pending_stun_.erase(found);
    }
    if (std::optional<SocketAddress> mapped = parse_binding_response(bytes, id)) {
        // Unmapped, so that an IPv4 address compares equal to the same one found locally and
        // gathering lists it once.
        pending->reply.send(mapped->unmapped());
    }
    // Unsent, the reply is released here and the query sees it closed.
}

void Mux::receive_probe(const SocketAddress& source, ByteView bytes) {
    // The id sits in bytes 4 to 7. Both this and the copy below are unchecked and rely on
    // datagram_kind to call only datagrams of the full probe length probes.
    const ProbeId id{bytes[4], bytes[5], bytes[6], bytes[7]};
    // Matched by id and not by source, so a probe from an address not noted before still finds its
    // connection.
    const MuxConnectionPtr connection = tables_.by_probe_id(id);
    if (!connection) return;
    ProbeArrival arrival{source, {}};
    std::copy(bytes.begin(), bytes.end(), arrival.bytes.begin());
    std::lock_guard lock(probe_inboxes_mutex_);
    if (const auto inbox = probe_inboxes_.find(connection); inbox != probe_inboxes_.end()) {
        // Sent under the lock, which is acceptable only because try_send does not wait; a full
        // inbox loses the probe.
        inbox->second.try_send(arrival);
    }
}

// Only sources the path prober has noted are accepted, even from the peer's real address.
void Mux::receive_quic(const SocketAddress& source, ByteView bytes) {
    const MuxConnectionPtr connection = tables_.by_source(source);
    if (!connection) return;
    // QUIC gets the connection's fixed address in place of the source, so a change of path does
    // not show there.
    received_tx_.try_send({connection->quic_addr(), {bytes.begin(), bytes.end()}});
}

namespace {

// The system's error of a failed step, as "Address already in use (os error 98)".
std::unexpected<Error> os_failure(const error_code& ec) {
    return fail(platform::system_error(static_cast<std::error_code>(ec)));
}

}  // namespace

Result<UdpSocket> bind_mux_socket(const asio::any_io_executor& executor) {
    namespace ip = boost::asio::ip;
    UdpSocket socket(executor);
    error_code ec;
    socket.open(ip::udp::v6(), ec);
    if (ec) return os_failure(ec);
    // A child process that inherited the handle would keep the port taken after this socket is
    // closed.
    if (auto status = platform::make_non_inheritable(socket); !status) return fail(status.error());
    // Has to come before bind, after which systems refuse to change it.
    socket.set_option(ip::v6_only(false), ec);
    if (ec) return os_failure(ec);
    // Both sizes are wishes: the system may cap or refuse them, and bind overwrites the error, so
    // the socket is used either way.
    socket.set_option(UdpSocket::receive_buffer_size(kSocketReceiveBuffer), ec);
    socket.set_option(UdpSocket::send_buffer_size(kSocketSendBuffer), ec);
    // Port 0 lets the system choose; local_port reads the choice back.
    socket.bind(ip::udp::endpoint(ip::address_v6::any(), 0), ec);
    if (ec) return os_failure(ec);
    socket.non_blocking(true, ec);
    if (ec) return os_failure(ec);
    platform::disable_udp_connection_reset(socket);
    return socket;
}

Result<std::shared_ptr<Mux>> start_mux(std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx,
                                       MuxWriter writer) {
    if (socket) {
        error_code ec;
        // The socket may have been made elsewhere than in bind_mux_socket, and both the burst
        // reads and the WouldBlock result depend on this mode.
        socket->non_blocking(true, ec);
        if (ec) return os_failure(ec);
    }
    auto mux = std::make_shared<Mux>(Mux::Key{}, std::move(socket), std::move(relay_tx), std::move(writer));
    if (mux->socket_) mux->start_receiving(mux);
    return mux;
}

}  // namespace corvane::link
