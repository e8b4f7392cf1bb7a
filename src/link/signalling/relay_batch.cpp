/*
 * Packs outgoing relay datagrams into size-limited batches and splits the host's incoming
 * messages. pack_relay_batches keeps one builder per route, closes its current batch when the next
 * record would overflow it, and lets finish_relay_batch collect what each builder holds.
 */
#include "signalling/relay_batch.hpp"

#include <algorithm>

#include "corvane/base/big_endian.hpp"

namespace corvane::link {

RelayRouteBuilder::RelayRouteBuilder(const RelayRoute& route) : route(route) {
    if (route.is_peer()) prefix.assign(route.peer_id().begin(), route.peer_id().end());
    filling = prefix;
}

std::vector<RelayBatch> finish_relay_batch(RelayRouteBuilder builder) {
    std::vector<RelayBatch> batches = std::move(builder.finished);
    // A batch no longer than its prefix holds no record and is not sent on.
    if (builder.filling.size() > builder.prefix.size()) batches.push_back(std::move(builder.filling));
    return batches;
}

std::vector<RelayBatch> pack_relay_batches(std::span<const RelayDatagram> datagrams) {
    std::vector<RelayRouteBuilder> builders;
    for (const RelayDatagram& datagram : datagrams) {
        auto builder = std::find_if(builders.begin(), builders.end(),
                                    [&](const RelayRouteBuilder& b) { return b.route == datagram.route; });
        // Inserting can move the builders in memory, so the iterator returned by insert replaces
        // the old one.
        if (builder == builders.end()) builder = builders.insert(builders.end(), RelayRouteBuilder(datagram.route));

        const std::size_t length = datagram.bytes.size();
        if (length > 0xFFFF || builder->prefix.size() + 2 + length > kRelayBatchLimit) continue;
        // For a peer, 54 datagrams of 1200 bytes fill 4 + 54 x 1202 = 64912 bytes; a 55th would
        // make 66114, so the batch is closed and a new one starts from the prefix.
        if (builder->filling.size() + 2 + length > kRelayBatchLimit) {
            builder->finished.push_back(std::exchange(builder->filling, builder->prefix));
        }
        big_endian::append_u16(builder->filling, static_cast<std::uint16_t>(length));
        builder->filling.insert(builder->filling.end(), datagram.bytes.begin(), datagram.bytes.end());
    }
    std::vector<RelayBatch> batches;
    for (RelayRouteBuilder& builder : builders) {
        for (RelayBatch& batch : finish_relay_batch(std::move(builder))) batches.push_back(std::move(batch));
    }
    return batches;
}

std::optional<std::pair<RelayRoute, ByteView>> split_host_relay_message(ByteView message) {
    if (message.size() < 4) return std::nullopt;
    const PeerId id{message[0], message[1], message[2], message[3]};
    // A message of exactly 4 bytes gives the route and an empty batch.
    return std::pair{RelayRoute::peer(id), message.subspan(4)};
}

}  // namespace corvane::link
