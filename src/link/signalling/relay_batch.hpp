#pragma once

// Relay batches: the payload of one binary message of the service socket, holding relayed QUIC
// datagrams as records of a 16-bit big-endian length and the datagram. Between the host and the
// service a batch starts with the joiner's 4-byte peer id; between a client and the service it
// has no prefix. A batch holds at most 65,536 bytes, prefix included.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "signalling/relay_route.hpp"

namespace corvane::link {

inline constexpr std::size_t kRelayBatchLimit = 65536;

using RelayBatch = Bytes;

// The packer's working record for one route.
struct RelayRouteBuilder {
    explicit RelayRouteBuilder(const RelayRoute& route);

    RelayRoute route;
    Bytes prefix;                      // empty for the host route, the 4 id bytes for a peer
    RelayBatch filling;                // starts as a copy of the prefix
    std::vector<RelayBatch> finished;  // in the order they were closed
};

// The builder's finished batches, then the one being filled when it holds a datagram.
std::vector<RelayBatch> finish_relay_batch(RelayRouteBuilder builder);

// Packs datagrams, taken in queue order, into batches grouped by route in the order the routes
// first appear; each route's datagrams keep their order. A datagram that cannot fit even an
// empty batch of its route (over 65,534 bytes for the host, 65,530 for a peer) is left out.
std::vector<RelayBatch> pack_relay_batches(std::span<const RelayDatagram> datagrams);

// The host's reading of a binary message from the service: the route of the joiner named by
// the first 4 bytes, and the batch behind them. Nothing for a message shorter than 4 bytes.
std::optional<std::pair<RelayRoute, ByteView>> split_host_relay_message(ByteView message);

}  // namespace corvane::link
