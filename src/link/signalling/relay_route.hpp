#pragma once

// How relayed datagrams travel over the service socket: the client's one route to its host, or
// the host's route to one joiner, named by the 4-byte peer id the service gave that joiner.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "corvane/base/big_endian.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/hex.hpp"

namespace corvane::link {

class RelayRoute {
public:
    static RelayRoute host() { return RelayRoute(false, {}); }
    static RelayRoute peer(const PeerId& id) { return RelayRoute(true, id); }

    bool is_host() const { return !is_peer_; }
    bool is_peer() const { return is_peer_; }
    // The joiner's id; all zero for the host route.
    const PeerId& peer_id() const { return id_; }

    friend bool operator==(const RelayRoute&, const RelayRoute&) = default;

private:
    RelayRoute(bool is_peer, const PeerId& id) : is_peer_(is_peer), id_(id) {}

    bool is_peer_;
    PeerId id_;
};

// One outgoing QUIC datagram and the route it leaves by.
struct RelayDatagram {
    Bytes bytes;
    RelayRoute route;
};

}  // namespace corvane::link

template <>
struct std::hash<corvane::link::RelayRoute> {
    std::size_t operator()(const corvane::link::RelayRoute& route) const {
        const std::uint32_t value = corvane::big_endian::load_u32(route.peer_id().data());
        return std::hash<std::uint64_t>()((std::uint64_t{route.is_peer()} << 32) | value);
    }
};
