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

constexpr std::string_view kLogTarget = "vererav::mux";
constexpr std::size_t kReceiveBufferSize = 65536;
// Datagrams read without the runtime after one asynchronous receive.
constexpr int kReceiveBurst = 64;
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(5);
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;
constexpr int kSocketSendBuffer = 2 * 1024 * 1024;

template <class Map, class Key>
std::shared_ptr<MuxConnection> find_shared(std::shared_mutex& mutex, const Map& map, const Key& key) {
    std::shared_lock lock(mutex);
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
}

// Removes the entry under `key` only when it belongs to `connection`.
template <class Map, class Key>
void erase_if_owned(Map& map, const Key& key, const MuxConnection* connection) {
    const auto found = map.find(key);
    if (found != map.end() && found->second.get() == connection) map.erase(found);
}

bool is_reset(const error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_refused;
}

// What the receive task does after a failed receive: a reset (an ICMP answer to an earlier
// send) is retried at once, anything else after a short pause so that a broken socket does not
// spin.
bool pause_after(const error_code& ec) {
    log::trace(kLogTarget, "udp receive: {}", ec.message());
    return !is_reset(ec);
}

// After each asynchronous receive the task reads what else is waiting with plain non-blocking
// calls, up to kReceiveBurst datagrams, so that a burst costs one pass through the runtime.
asio::awaitable<void> mux_receive_task(std::weak_ptr<Mux> weak, std::shared_ptr<UdpSocket> socket) {
    Bytes buffer(kReceiveBufferSize);
    boost::asio::ip::udp::endpoint from;
    for (;;) {
        error_code ec;
        std::size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (pause_after(ec)) co_await sleep_for(kReceiveErrorPause);
            continue;
        }
        const std::shared_ptr<Mux> mux = weak.lock();
        if (!mux) co_return;
        mux->demux_datagram(SocketAddress::from_endpoint(from), std::span(buffer).first(n));
        for (int i = 0; i < kReceiveBurst; ++i) {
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

std::optional<SocketAddress> MuxConnection::direct_address() const {
    std::lock_guard lock(direct_mutex_);
    return direct_addr_;
}

std::vector<SocketAddress> MuxConnection::direct_sources() const {
    std::lock_guard lock(sources_mutex_);
    return direct_sources_;
}

std::optional<RelayRoute> MuxConnection::relay_route() const {
    std::lock_guard lock(route_mutex_);
    return relay_route_;
}

std::optional<ProbeId> MuxConnection::probe_id() const {
    std::lock_guard lock(probe_id_mutex_);
    return probe_id_;
}

Mux::Mux(Key, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx)
    : Mux(channel<ReceivedDatagram>(kReceiveQueueCapacity), std::move(socket), std::move(relay_tx)) {}

Mux::Mux(ReceiveQueue queue, std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx)
    : received_tx_(std::move(queue.first)),
      received_rx_(std::move(queue.second)),
      relay_tx_(std::move(relay_tx)),
      socket_(socket ? std::make_shared<UdpSocket>(std::move(*socket)) : nullptr) {
    if (socket_) socket_strand_.emplace(asio::make_strand(socket_->get_executor()));
}

// The receive task holds only a weak reference: the mux's end is its stop signal.
Mux::~Mux() {
    if (receive_task_) receive_task_.abort();
}

void Mux::start_receiving(const std::shared_ptr<Mux>& self) {
    receive_task_ = spawn_on(*socket_strand_, mux_receive_task(self, socket_), "mux receive");
}

// Endpoint side.

void Mux::add_connection(const std::shared_ptr<MuxConnection>& connection) {
    ConnectionPtr replaced;  // released after the lock
    std::unique_lock lock(by_quic_addr_mutex_);
    auto& slot = by_quic_addr_[connection->quic_addr()];
    replaced = std::exchange(slot, connection);
}

void Mux::set_relay_route(const std::shared_ptr<MuxConnection>& connection,
                          const std::optional<RelayRoute>& route) {
    ConnectionPtr replaced;
    std::lock_guard field(connection->route_mutex_);
    std::unique_lock table(by_route_mutex_);
    if (connection->relay_route_) erase_if_owned(by_route_, *connection->relay_route_, connection.get());
    if (route) replaced = std::exchange(by_route_[*route], connection);
    connection->relay_route_ = route;
}

void Mux::remove_connection(const std::shared_ptr<MuxConnection>& connection) {
    {
        std::unique_lock lock(by_quic_addr_mutex_);
        erase_if_owned(by_quic_addr_, connection->quic_addr(), connection.get());
    }
    set_relay_route(connection, std::nullopt);
    std::vector<SocketAddress> sources;
    {
        std::lock_guard field(connection->sources_mutex_);
        sources.swap(connection->direct_sources_);
    }
    {
        std::unique_lock table(by_source_mutex_);
        for (const SocketAddress& source : sources) erase_if_owned(by_source_, source, connection.get());
    }
    {
        std::lock_guard field(connection->probe_id_mutex_);
        if (connection->probe_id_) {
            std::unique_lock table(by_probe_id_mutex_);
            erase_if_owned(by_probe_id_, *connection->probe_id_, connection.get());
        }
        connection->probe_id_.reset();
    }
    std::optional<Sender<ProbeArrival>> inbox;
    {
        std::lock_guard field(connection->inbox_mutex_);
        inbox.swap(connection->probe_inbox_);
    }
    std::lock_guard field(connection->direct_mutex_);
    connection->direct_addr_.reset();
}

void Mux::deliver_relayed(const RelayRoute& route, ByteView batch) {
    const ConnectionPtr connection = find_shared(by_route_mutex_, by_route_, route);
    if (!connection) return;
    while (batch.size() >= 2) {
        const std::size_t length = std::size_t{batch[0]} << 8 | batch[1];
        if (length == 0 || batch.size() < 2 + length) return;
        const auto datagram = batch.subspan(2, length);
        received_tx_.try_send({connection->quic_addr(), {datagram.begin(), datagram.end()}});
        batch = batch.subspan(2 + length);
    }
}

// Path prober side.

void Mux::set_probe_route(const std::shared_ptr<MuxConnection>& connection, const ProbeId& id,
                          Sender<ProbeArrival> inbox) {
    std::optional<Sender<ProbeArrival>> old_inbox(std::move(inbox));
    {
        std::lock_guard field(connection->inbox_mutex_);
        old_inbox.swap(connection->probe_inbox_);
    }
    ConnectionPtr replaced;
    std::lock_guard field(connection->probe_id_mutex_);
    std::unique_lock table(by_probe_id_mutex_);
    // An earlier id of this connection would otherwise keep it in the table after its removal.
    if (connection->probe_id_ && *connection->probe_id_ != id) {
        erase_if_owned(by_probe_id_, *connection->probe_id_, connection.get());
    }
    connection->probe_id_ = id;
    replaced = std::exchange(by_probe_id_[id], connection);
}

void Mux::set_direct_address(const std::shared_ptr<MuxConnection>& connection,
                             const std::optional<SocketAddress>& address) {
    {
        std::lock_guard field(connection->direct_mutex_);
        connection->direct_addr_ = address;
    }
    connection->set_also_relay(false);
    if (address) note_direct_source(connection, *address);
}

void Mux::note_direct_source(const std::shared_ptr<MuxConnection>& connection,
                             const SocketAddress& address) {
    const std::optional<SocketAddress> direct = connection->direct_address();
    ConnectionPtr replaced;
    std::lock_guard field(connection->sources_mutex_);
    std::unique_lock table(by_source_mutex_);
    auto& sources = connection->direct_sources_;
    if (const auto known = std::find(sources.begin(), sources.end(), address); known != sources.end()) {
        sources.erase(known);
    } else if (sources.size() >= kMaxDirectSources) {
        const auto evicted = std::find_if(sources.begin(), sources.end(),
                                          [&](const SocketAddress& s) { return s != direct; });
        erase_if_owned(by_source_, *evicted, connection.get());
        sources.erase(evicted);
    }
    sources.push_back(address);
    replaced = std::exchange(by_source_[address], connection);
}

void Mux::send_direct(const SocketAddress& address, ByteView bytes) {
    if (socket_) send_to(address, bytes);
}

// STUN side.

void Mux::add_pending_stun(const StunTransactionId& id, PendingStun pending) {
    std::optional<PendingStun> replaced;
    std::lock_guard lock(pending_stun_mutex_);
    if (auto found = pending_stun_.find(id); found != pending_stun_.end()) {
        replaced.emplace(std::move(found->second));
        pending_stun_.erase(found);
    }
    pending_stun_.emplace(id, std::move(pending));
}

void Mux::remove_pending_stun(const StunTransactionId& id) {
    std::optional<PendingStun> removed;
    std::lock_guard lock(pending_stun_mutex_);
    if (auto found = pending_stun_.find(id); found != pending_stun_.end()) {
        removed.emplace(std::move(found->second));
        pending_stun_.erase(found);
    }
}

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
    const ConnectionPtr connection = find_shared(by_quic_addr_mutex_, by_quic_addr_, destination);
    if (!connection) return SendResult::Sent;
    const std::size_t step = std::max<std::size_t>(1, segment_size.value_or(contents.size()));
    for (std::size_t offset = 0; offset < contents.size(); offset += step) {
        const auto segment = contents.subspan(offset, std::min(step, contents.size() - offset));
        const std::optional<SocketAddress> direct = connection->direct_address();
        if (direct && socket_) {
            const error_code ec = send_to(*direct, segment);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                return SendResult::WouldBlock;
            }
            if (ec) log::trace(kLogTarget, "direct send to {}: {}", *direct, ec.message());
            if (!connection->also_relay()) continue;
        }
        relay(*connection, segment);
    }
    return SendResult::Sent;
}

asio::awaitable<void> Mux::wait_writable() {
    if (!socket_) co_return;
    co_await asio::co_spawn(*socket_strand_, socket_->async_wait(UdpSocket::wait_write, asio::use_awaitable),
                            asio::use_awaitable);
}

std::size_t Mux::poll_received(std::span<ReceivedDatagram> slots) {
    std::size_t taken = 0;
    while (taken < slots.size()) {
        auto datagram = received_rx_.try_recv();
        if (!datagram) break;
        slots[taken++] = std::move(*datagram);
    }
    return taken;
}

error_code Mux::send_to(const SocketAddress& address, ByteView bytes) {
    if (direct_send_for_test_) return direct_send_for_test_(address, bytes);
    error_code ec;
    socket_->send_to(asio::buffer(bytes.data(), bytes.size()), address.to_dual_stack_endpoint(), 0, ec);
    return ec;
}

void Mux::relay(MuxConnection& connection, ByteView segment) {
    const std::optional<RelayRoute> route = connection.relay_route();
    if (!route) return;
    relay_tx_.try_send({{segment.begin(), segment.end()}, *route});
}

// The receive path.

void Mux::demux_datagram(const SocketAddress& source, ByteView bytes) {
    if (looks_like_stun_binding_response(bytes)) {
        receive_stun_answer(source, bytes);
    } else if (bytes.size() == kProbeLength && std::equal(kProbeMagic.begin(), kProbeMagic.end(), bytes.begin())) {
        receive_probe(source, bytes);
    } else {
        receive_quic(source, bytes);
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
        pending.emplace(std::move(found->second));
        pending_stun_.erase(found);
    }
    if (std::optional<SocketAddress> mapped = parse_binding_response(bytes, id)) {
        pending->reply.send(mapped->unmapped());
    }
    // Unsent, the reply is released here and the query sees it closed.
}

void Mux::receive_probe(const SocketAddress& source, ByteView bytes) {
    const ProbeId id{bytes[4], bytes[5], bytes[6], bytes[7]};
    const ConnectionPtr connection = find_shared(by_probe_id_mutex_, by_probe_id_, id);
    if (!connection) return;
    ProbeArrival arrival{source, {}};
    std::copy(bytes.begin(), bytes.end(), arrival.bytes.begin());
    std::lock_guard field(connection->inbox_mutex_);
    if (connection->probe_inbox_) connection->probe_inbox_->try_send(arrival);
}

// Only sources the path prober has noted are accepted, even from the peer's real address.
void Mux::receive_quic(const SocketAddress& source, ByteView bytes) {
    const ConnectionPtr connection = find_shared(by_source_mutex_, by_source_, source);
    if (!connection) return;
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
    if (auto status = platform::make_non_inheritable(socket); !status) return fail(status.error());
    socket.set_option(ip::v6_only(false), ec);
    if (ec) return os_failure(ec);
    socket.set_option(UdpSocket::receive_buffer_size(kSocketReceiveBuffer), ec);
    socket.set_option(UdpSocket::send_buffer_size(kSocketSendBuffer), ec);
    socket.bind(ip::udp::endpoint(ip::address_v6::any(), 0), ec);
    if (ec) return os_failure(ec);
    socket.non_blocking(true, ec);
    if (ec) return os_failure(ec);
    platform::disable_udp_connection_reset(socket);
    return socket;
}

Result<std::shared_ptr<Mux>> start_mux(std::optional<UdpSocket> socket, Sender<RelayDatagram> relay_tx) {
    if (socket) {
        error_code ec;
        socket->non_blocking(true, ec);
        if (ec) return os_failure(ec);
    }
    auto mux = std::make_shared<Mux>(Mux::Key{}, std::move(socket), std::move(relay_tx));
    if (mux->socket_) mux->start_receiving(mux);
    return mux;
}

}  // namespace corvane::link
