/*
 * Keeps the lookups from placeholder, relay route, source address and probe id to a peer's
 * connection, and works out how that peer's datagrams leave. A route, source or probe id is held
 * twice, as a table key and in the connection, so that a later change or removal knows which entry
 * to erase. A newer connection may take a key over while the older one still remembers it, so
 * erasing goes through an ownership check.
 */
#include "paths/mux_tables.hpp"

#include <algorithm>
#include <utility>

#include "paths/stun_message.hpp"

namespace corvane::link {

namespace {

// Copies the shared pointer while the read lock is held, so the connection outlives a removal that
// follows at once. Gives null for an unknown key.
template <class Map, class Key>
MuxConnectionPtr find_shared(std::shared_mutex& mutex, const Map& map, const Key& key) {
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

}  // namespace

DatagramKind datagram_kind(ByteView bytes) {
    if (looks_like_stun_binding_response(bytes)) return DatagramKind::StunAnswer;
    if (looks_like_probe(bytes)) return DatagramKind::Probe;
    return DatagramKind::Quic;
}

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

// A connection that a table entry replaces is released after the lock, never under it.

void MuxTables::add_connection(const MuxConnectionPtr& connection) {
    // Declared before the lock because locals are destroyed in reverse order: the lock opens
    // first, then the old connection is let go.
    MuxConnectionPtr replaced;
    std::unique_lock lock(by_quic_addr_mutex_);
    replaced = std::exchange(by_quic_addr_[connection->quic_addr()], connection);
}

void MuxTables::set_relay_route(const MuxConnectionPtr& connection, const std::optional<RelayRoute>& route) {
    MuxConnectionPtr replaced;
    // Both locks stay held to the end, so no other route change can come between the table entry
    // and the field.
    std::lock_guard field(connection->route_mutex_);
    std::unique_lock table(by_route_mutex_);
    // The old entry goes first; with an unchanged route it is simply entered again below.
    if (connection->relay_route_) erase_if_owned(by_route_, *connection->relay_route_, connection.get());
    if (route) replaced = std::exchange(by_route_[*route], connection);
    connection->relay_route_ = route;
}

void MuxTables::remove_connection(const MuxConnectionPtr& connection) {
    {
        std::unique_lock lock(by_quic_addr_mutex_);
        erase_if_owned(by_quic_addr_, connection->quic_addr(), connection.get());
    }
    set_relay_route(connection, std::nullopt);
    std::vector<SocketAddress> sources;
    {
        std::lock_guard field(connection->sources_mutex_);
        // Emptying the list into a local lets the field's lock go before the table's is taken.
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
    std::lock_guard field(connection->direct_mutex_);
    connection->direct_addr_.reset();
}

void MuxTables::set_probe_id(const MuxConnectionPtr& connection, const ProbeId& id) {
    MuxConnectionPtr replaced;
    std::lock_guard field(connection->probe_id_mutex_);
    std::unique_lock table(by_probe_id_mutex_);
    // An earlier id of this connection would otherwise keep it in the table after its removal.
    if (connection->probe_id_ && *connection->probe_id_ != id) {
        erase_if_owned(by_probe_id_, *connection->probe_id_, connection.get());
    }
    connection->probe_id_ = id;
    replaced = std::exchange(by_probe_id_[id], connection);
}

void MuxTables::set_direct_address(const MuxConnectionPtr& connection, const std::optional<SocketAddress>& address) {
    {
        // This lock must end before note_direct_source, which locks the same non-recursive mutex
        // through direct_address().
        std::lock_guard field(connection->direct_mutex_);
        connection->direct_addr_ = address;
    }
    connection->set_also_relay(false);
    // Clearing the address leaves it among the noted sources, so direct datagrams from there are
    // still matched to this peer.
    if (address) note_direct_source(connection, *address);
}

void MuxTables::note_direct_source(const MuxConnectionPtr& connection, const SocketAddress& address) {
    // Read before the other locks are taken, so direct_mutex_ is never held together with them
    // here.
    const std::optional<SocketAddress> direct = connection->direct_address();
    MuxConnectionPtr replaced;
    std::lock_guard field(connection->sources_mutex_);
    std::unique_lock table(by_source_mutex_);
    auto& sources = connection->direct_sources_;
    if (const auto known = std::find(sources.begin(), sources.end(), address); known != sources.end()) {
        sources.erase(known);
    } else if (sources.size() >= kMaxDirectSources) {
        // Always finds one: the entries are distinct, so at most one of the 16 equals the direct
        // address. If the oldest is the direct address, the second oldest goes, and the push below
        // brings 15 back to 16.
        const auto evicted =
            std::find_if(sources.begin(), sources.end(), [&](const SocketAddress& s) { return s != direct; });
        erase_if_owned(by_source_, *evicted, connection.get());
        sources.erase(evicted);
    }
    sources.push_back(address);
    replaced = std::exchange(by_source_[address], connection);
}

MuxConnectionPtr MuxTables::by_quic_addr(const SocketAddress& quic_addr) const {
    return find_shared(by_quic_addr_mutex_, by_quic_addr_, quic_addr);
}

MuxConnectionPtr MuxTables::by_route(const RelayRoute& route) const {
    return find_shared(by_route_mutex_, by_route_, route);
}

MuxConnectionPtr MuxTables::by_source(const SocketAddress& source) const {
    return find_shared(by_source_mutex_, by_source_, source);
}

MuxConnectionPtr MuxTables::by_probe_id(const ProbeId& id) const {
    return find_shared(by_probe_id_mutex_, by_probe_id_, id);
}

// The three parts are read one after another, not as one snapshot, so a concurrent change may show
// in some of them only.
std::optional<TransmitRoute> MuxTables::transmit_route(const SocketAddress& destination) const {
    const MuxConnectionPtr connection = by_quic_addr(destination);
    if (!connection) return std::nullopt;
    return TransmitRoute{connection->direct_address(), connection->also_relay(), connection->relay_route()};
}

}  // namespace corvane::link
