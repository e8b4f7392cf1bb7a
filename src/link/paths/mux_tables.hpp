#pragma once

// The Mux's routing tables, without a socket or a queue: which peer a datagram belongs to and
// how a peer's QUIC datagrams leave. The Mux (mux.hpp) drives them with what its socket and the
// relay bring in, and carries out what they say.
//
// QUIC never sees a real peer address: every peer is known to it by a fixed placeholder
// (`MuxConnection::quic_addr()`, [100::N]:1). A peer's QUIC datagrams go to its direct address
// when it has one (and over the relay too while also-relay is set), else over its relay route;
// QUIC datagrams are accepted only from the peer's noted direct sources or from its relay route,
// and path probes are routed by the probe id they carry.
//
// Locks: each table has a read-write lock, each connection field a mutex of its own; when two are
// held together the connection's field comes first. Lookups take read locks only, one at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/byte_array_hash.hpp"
#include "corvane/link/bytes.hpp"
#include "paths/path_probe.hpp"
#include "paths/socket_address.hpp"
#include "signalling/relay_route.hpp"

namespace corvane::link {

inline constexpr std::size_t kMaxDirectSources = 16;

// One peer of a mux. Shared by the endpoint, the mux's tables and the path prober.
class MuxConnection {
public:
    explicit MuxConnection(const SocketAddress& quic_addr) : quic_addr_(quic_addr) {}
    MuxConnection(const MuxConnection&) = delete;
    MuxConnection& operator=(const MuxConnection&) = delete;

    const SocketAddress& quic_addr() const { return quic_addr_; }

    // Where the peer's QUIC datagrams go directly; absent: over the relay.
    std::optional<SocketAddress> direct_address() const;
    // The sources direct QUIC datagrams of this peer are accepted from, oldest first.
    std::vector<SocketAddress> direct_sources() const;
    std::optional<RelayRoute> relay_route() const;
    std::optional<ProbeId> probe_id() const;

    // While set (and a direct address is present) each datagram also goes over the relay.
    bool also_relay() const { return also_relay_.load(std::memory_order_relaxed); }
    void set_also_relay(bool on) { also_relay_.store(on, std::memory_order_relaxed); }

private:
    friend class MuxTables;

    const SocketAddress quic_addr_;
    mutable std::mutex sources_mutex_;
    std::vector<SocketAddress> direct_sources_;
    mutable std::mutex direct_mutex_;
    std::optional<SocketAddress> direct_addr_;
    mutable std::mutex route_mutex_;
    std::optional<RelayRoute> relay_route_;
    std::atomic<bool> also_relay_{false};
    mutable std::mutex probe_id_mutex_;
    std::optional<ProbeId> probe_id_;
};

using MuxConnectionPtr = std::shared_ptr<MuxConnection>;

// What a received datagram is, by its bytes alone: a STUN Binding success response, a path probe
// (or answer), or else QUIC.
enum class DatagramKind : std::uint8_t { StunAnswer, Probe, Quic };
DatagramKind datagram_kind(ByteView bytes);

// How one peer's QUIC datagrams leave at this moment.
struct TransmitRoute {
    std::optional<SocketAddress> direct;
    // Each datagram that goes directly goes over the relay too.
    bool also_relay = false;
    std::optional<RelayRoute> relay;
};

class MuxTables {
public:
    // Enters the connection under its placeholder, replacing one already there.
    void add_connection(const MuxConnectionPtr& connection);
    // Gives the connection a new relay route, or none. The route's table entry moves to this
    // connection; an entry another connection took over is left alone when this one lets go.
    void set_relay_route(const MuxConnectionPtr& connection, const std::optional<RelayRoute>& route);
    // Takes the connection out of every table and clears its fields.
    void remove_connection(const MuxConnectionPtr& connection);
    // Routes probes carrying `id` to the connection (replacing an earlier id of it).
    void set_probe_id(const MuxConnectionPtr& connection, const ProbeId& id);
    // Sets or clears the direct address, clears also-relay, and notes an address as a source.
    void set_direct_address(const MuxConnectionPtr& connection, const std::optional<SocketAddress>& address);
    // Accepts direct QUIC datagrams from `address` for the connection. At most 16 sources are
    // kept: the 17th evicts the oldest that is not the current direct address; noting a known
    // source moves it to the end (and takes the table entry over from another connection).
    void note_direct_source(const MuxConnectionPtr& connection, const SocketAddress& address);

    // The peer known to QUIC by that placeholder.
    MuxConnectionPtr by_quic_addr(const SocketAddress& quic_addr) const;
    // The peer whose relayed datagrams come on that route.
    MuxConnectionPtr by_route(const RelayRoute& route) const;
    // The peer whose direct QUIC datagrams come from that source.
    MuxConnectionPtr by_source(const SocketAddress& source) const;
    // The peer whose prober takes probes carrying that id.
    MuxConnectionPtr by_probe_id(const ProbeId& id) const;

    // How datagrams for the placeholder `destination` leave; none for an unknown destination.
    std::optional<TransmitRoute> transmit_route(const SocketAddress& destination) const;

private:
    mutable std::shared_mutex by_quic_addr_mutex_;
    std::unordered_map<SocketAddress, MuxConnectionPtr> by_quic_addr_;
    mutable std::shared_mutex by_route_mutex_;
    std::unordered_map<RelayRoute, MuxConnectionPtr> by_route_;
    mutable std::shared_mutex by_source_mutex_;
    std::unordered_map<SocketAddress, MuxConnectionPtr> by_source_;
    mutable std::shared_mutex by_probe_id_mutex_;
    std::unordered_map<ProbeId, MuxConnectionPtr, ByteArrayHash> by_probe_id_;
};

// Reads one relay batch (u16 big-endian length, then that many bytes, repeated), handing each
// datagram to `take` in order. Reading stops at a zero length or a record that runs past the end.
template <class Take>
void for_each_relayed(ByteView batch, Take&& take) {
    while (batch.size() >= 2) {
        const std::size_t length = std::size_t{batch[0]} << 8 | batch[1];
        if (length == 0 || batch.size() < 2 + length) return;
        take(batch.subspan(2, length));
        batch = batch.subspan(2 + length);
    }
}

}  // namespace corvane::link
