// Random datagrams and relay batches through a Mux's receive sorting, mixed with the table
// changes that endpoints and probers make. Checks that nothing crashes or leaks and that the
// sorting rules hold: STUN-looking datagrams and probes never reach QUIC, and what reaches QUIC
// is attributed to a registered peer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/base/channel.hpp"
#include "corvane/base/oneshot.hpp"
#include "paths/mux.hpp"
#include "signalling/relay_batch.hpp"

namespace {

using namespace corvane;
using namespace corvane::link;

constexpr std::size_t kPeers = 4;

// The first two entries differ only in port and the last two only in the argument after the port,
// so near-identical sources meet in one run.
const SocketAddress kSources[] = {
    SocketAddress::v4({192, 0, 2, 1}, 3478),
    SocketAddress::v4({192, 0, 2, 1}, 3479),
    SocketAddress::v4({127, 0, 0, 1}, 9),
    SocketAddress::v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443),
    SocketAddress::v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, 0, 3),
    SocketAddress::v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, 7, 3),
};
constexpr std::size_t kSourceCount = std::size(kSources);

const RelayRoute kRoutes[] = {RelayRoute::host(), RelayRoute::peer({0, 0, 0, 1}), RelayRoute::peer({1, 2, 3, 4}),
                              RelayRoute::peer({0xFF, 0xFF, 0xFF, 0xFF})};
constexpr std::size_t kRouteCount = std::size(kRoutes);

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    // Gives 0 once the input has run out, so an operation cut short still runs, with zeros for its
    // missing bytes.
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const std::uint8_t b = data_[0];
        data_ = data_.subspan(1);
        return b;
    }
    // Length is two bytes, high one first, then clipped to what is left: 01 02 asks for 258 bytes
    // and gets fewer near the end. The high byte is read in its own statement because operands of
    // one expression have no fixed order.
    std::span<const std::uint8_t> bytes() {
        const std::size_t high = byte();
        const std::size_t wanted = high << 8 | byte();
        const std::size_t n = std::min(data_.size(), wanted);
        const auto out = data_.first(n);
        data_ = data_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
};

// At least the 20 bytes of a STUN header, with type 0x0101 (a Binding success response) and the
// magic cookie 0x2112A442 in bytes 4 to 7.
bool stun_like(std::span<const std::uint8_t> d) {
    return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 &&
           d[7] == 0x42;
}

// The size must be exactly 33: with the same first four bytes, a datagram of 32 or 34 is not held
// to the probe rule.
bool probe_like(std::span<const std::uint8_t> d) {
    return d.size() == 33 && d[0] == 0x0D && d[1] == 0x51 && d[2] == 0x5A && d[3] == 0x56;
}

struct World {
    World() {
        auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
        relay_out.emplace(std::move(rx));
        mux = start_mux(std::nullopt, std::move(tx)).value();
        for (std::size_t i = 0; i < kPeers; ++i) {
            peers.push_back(std::make_shared<MuxConnection>(placeholder_address(i + 1)));
            mux->add_connection(peers.back());
        }
    }

    // Empties the mux's receive queue and traps on an address that is not one of the placeholders
    // the constructor registered, 1 to kPeers. Both loops must number the peers alike.
    void check_received() {
        while (auto d = mux->try_receive()) {
            bool known = false;
            for (std::size_t i = 0; i < kPeers; ++i) known |= d->quic_addr == placeholder_address(i + 1);
            if (!known) __builtin_trap();
        }
    }

    std::optional<Receiver<RelayDatagram>> relay_out;
    std::shared_ptr<Mux> mux;
    std::vector<std::shared_ptr<MuxConnection>> peers;
    // Receivers from cases 6 and 7 are kept until the input ends; as locals they would close at
    // the end of their case, while the mux may still hold the sender.
    std::vector<Receiver<ProbeArrival>> inboxes;
    std::vector<OneShotReceiver<SocketAddress>> replies;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World world;
    Reader in({data, size});
    // Ends for any input, as each round takes at least the operation byte.
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        const std::uint8_t pick = in.byte();
        const auto& peer = world.peers[pick % kPeers];
        // One byte picks both: 0x86 gives peer 2 from its low two bits, and 33 % 6 = 3, the fourth
        // source, from the rest.
        const SocketAddress& source = kSources[(pick >> 2) % kSourceCount];
        switch (op % 9) {
            case 0: {
                const auto datagram = in.bytes();
                // Earlier datagrams may still be queued. They are taken out first, so that
                // whatever try_receive returns below came from this datagram.
                world.check_received();
                world.mux->demux_datagram(source, datagram);
                if ((stun_like(datagram) || probe_like(datagram)) && world.mux->try_receive()) __builtin_trap();
                break;
            }
            case 1: {
                const auto batch = in.bytes();
                world.check_received();
                world.mux->deliver_relayed(kRoutes[pick % kRouteCount], batch);
                // Every record takes at least 3 bytes: a length of 1 or more and its datagram.
                std::size_t delivered = 0;
                while (auto d = world.mux->try_receive()) ++delivered;
                // A batch of 10 bytes can hold 3 records at most. The count is only right because
                // the queue was emptied before the delivery.
                if (delivered > batch.size() / 3) __builtin_trap();
                break;
            }
            case 2: world.mux->note_direct_source(peer, source); break;
            case 3: {
                const std::uint8_t r = in.byte();
                // Values 0 to 3 choose a route and the other 252 clear it.
                world.mux->set_relay_route(peer, r < kRouteCount ? std::optional(kRoutes[r]) : std::nullopt);
                break;
            }
            case 4: world.mux->set_direct_address(peer, (pick & 0x80) ? std::optional(source) : std::nullopt); break;
            case 5:
                // Added back at once, so all four peers are registered again before the next
                // operation and check_received's fixed set stays true.
                world.mux->remove_connection(peer);
                world.mux->add_connection(peer);
                break;
            case 6: {
                StunTransactionId id{};
                for (auto& b : id) b = in.byte();
                auto [tx, rx] = oneshot<SocketAddress>();
                world.mux->add_pending_stun(id, {source, std::move(tx)});
                world.replies.push_back(std::move(rx));
                break;
            }
            case 7: {
                const ProbeId id{in.byte(), in.byte(), in.byte(), in.byte()};
                // Room for 1 to 4 arrivals, so a short input can fill an inbox.
                auto [tx, rx] = channel<ProbeArrival>(1 + pick % 4);
                world.mux->set_probe_route(peer, id, std::move(tx));
                world.inboxes.push_back(std::move(rx));
                break;
            }
            default: {
                // QUIC out over the relay, packed as the service loops do and carried back in.
                world.mux->send_transmit(peer->quic_addr(), in.bytes(), 1 + pick % 64);
                std::vector<RelayDatagram> pass;
                while (auto d = world.relay_out->try_recv()) pass.push_back(std::move(*d));
                for (const auto& batch : pack_relay_batches(pass)) {
                    if (auto split = split_host_relay_message(batch)) {
                        world.mux->deliver_relayed(split->first, split->second);
                    }
                    // The whole batch is delivered as well, whether or not it split, so the mux
                    // also sees it with nothing taken off.
                    world.mux->deliver_relayed(RelayRoute::host(), batch);
                }
                world.check_received();
                break;
            }
        }
    }
    // An ordinary datagram from a final case 0 is still queued here and has not been checked yet.
    world.check_received();
    return 0;
}
