// The relay route end to end: send_transmit -> relay-out queue -> pack_relay_batches -> the
// service (the test pump) -> deliver_relayed on the other Mux.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "paths/mux.hpp"
#include "support/relay_pump.hpp"
#include "link/testing/test_bytes.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using corvane::test::PumpDirection;
using corvane::test::PumpPacket;
using corvane::test::PumpVerdict;
using corvane::test::RelayPump;

const PeerId kRelayedPeerA{0xA0, 0xA1, 0xA2, 0xA3};
const PeerId kRelayedPeerB{0xB0, 0xB1, 0xB2, 0xB3};

// One end of the relay. The receiver is optional so that it can be moved out to the pump while the
// mux stays here; after that move relay_out must not be read again.
struct RelaySide {
    std::shared_ptr<Mux> mux;
    std::optional<Receiver<RelayDatagram>> relay_out;
};

// Relay-only muxes (no socket), as an endpoint told to use the relay only makes them.
RelaySide relay_only_side() {
    // The mux gets the sending end, so what it relays lands in a queue that the pump drains
    // through the receiving end.
    auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    return {start_mux(std::nullopt, std::move(tx)).value(), std::move(rx)};
}

class RelayTest : public ::testing::Test {
protected:
    // The pump needs the host's mux and queue from the start, so the host side is made before any
    // client can join.
    RelayTest() {
        host_ = relay_only_side();
        pump_.emplace(rt_.executor(), host_.mux, std::move(*host_.relay_out));
    }

    // A client joined under `peer`: its connection to the host uses the Host route, the host's
    // connection to it ([100::n]:1) the route of its peer id.
    RelaySide& join(const PeerId& peer, std::uint64_t n) {
        // A deque keeps references to its elements valid when more are added at the end. Tests
        // hold the returned side of one client while they join the next.
        RelaySide& client = clients_.emplace_back(relay_only_side());
        auto to_host = std::make_shared<MuxConnection>(placeholder_address(1));
        client.mux->add_connection(to_host);
        client.mux->set_relay_route(to_host, RelayRoute::host());
        auto to_client = std::make_shared<MuxConnection>(placeholder_address(n));
        host_.mux->add_connection(to_client);
        host_.mux->set_relay_route(to_client, RelayRoute::peer(peer));
        pump_->add_client(peer, client.mux, std::move(*client.relay_out));
        return client;
    }

    // Collects up to `count` datagrams and returns fewer if they stop coming, so callers check the
    // size before they index the result. The mux and the count are passed as coroutine parameters,
    // which live in the coroutine's frame, and not as captures, which live in the lambda object.
    std::vector<ReceivedDatagram> receive(Mux& mux, std::size_t count) {
        return rt_.block_on([](Mux& mux, std::size_t count) -> asio::awaitable<std::vector<ReceivedDatagram>> {
            std::vector<ReceivedDatagram> out;
            while (out.size() < count) {
                // The time limit starts afresh for each datagram, so a long run is not cut off as
                // long as it keeps moving.
                auto next = co_await with_timeout(kPatience, mux.receive());
                if (!next || !*next) break;
                out.push_back(std::move(**next));
            }
            co_return out;
        }(mux, count));
    }

    static std::vector<Bytes> contents(const std::vector<ReceivedDatagram>& datagrams) {
        std::vector<Bytes> out;
        for (const auto& d : datagrams) out.push_back(d.bytes);
        return out;
    }

    // Members are destroyed in reverse order: the pump goes first, then the muxes it serves, and
    // the runtime that executes it last. Keep this order when adding members.
    Runtime rt_{{.name = "test", .workers = 2}};
    RelaySide host_;
    std::deque<RelaySide> clients_;
    std::optional<RelayPump> pump_;
};

TEST_F(RelayTest, EveryDatagramCrossesInOrderAttributedToThePlaceholders) {
    RelaySide& client = join(kRelayedPeerA, 5);
    std::vector<Bytes> sent;
    for (int i = 0; i < 1000; ++i) {
        sent.push_back(bytes("to host " + std::to_string(i)));
        client.mux->send_transmit(placeholder_address(1), sent.back());
    }
    auto at_host = receive(*host_.mux, sent.size());
    // Comparing whole lists checks loss, duplication within the first 1000 and order at once.
    EXPECT_EQ(contents(at_host), sent);
    // The client sent to placeholder 1, but the host sees placeholder 5: a datagram is attributed
    // to the receiver's own name for the connection, found through its relay route.
    for (const auto& d : at_host) EXPECT_EQ(d.quic_addr, placeholder_address(5));

    host_.mux->send_transmit(placeholder_address(5), bytes("to client"));
    auto at_client = receive(*client.mux, 1);
    ASSERT_EQ(at_client.size(), 1u);
    EXPECT_EQ(at_client[0].bytes, bytes("to client"));
    EXPECT_EQ(at_client[0].quic_addr, placeholder_address(1));
}

TEST_F(RelayTest, TheHostsBatchesCarryEachJoinersPrefixAndReachOnlyThatJoiner) {
    RelaySide& a = join(kRelayedPeerA, 5);
    RelaySide& b = join(kRelayedPeerB, 6);
    // The pump runs on the runtime's workers, so the tap can add a message while the test thread
    // is running. Both sides take this lock.
    std::mutex mutex;
    std::vector<std::pair<PumpDirection, Bytes>> messages;
    pump_->set_tap([&](PumpDirection direction, std::span<const std::uint8_t> message) {
        std::lock_guard lock(mutex);
        messages.emplace_back(direction, Bytes(message.begin(), message.end()));
    });
    host_.mux->send_transmit(placeholder_address(5), bytes("for a"));
    host_.mux->send_transmit(placeholder_address(6), bytes("for b"));
    a.mux->send_transmit(placeholder_address(1), bytes("from a"));
    EXPECT_EQ(contents(receive(*a.mux, 1)), std::vector<Bytes>{bytes("for a")});
    EXPECT_EQ(contents(receive(*b.mux, 1)), std::vector<Bytes>{bytes("for b")});
    auto at_host = receive(*host_.mux, 1);
    ASSERT_EQ(at_host.size(), 1u);
    // Both clients send to the same placeholder 1, so the peer id is what lets the host tell that
    // this came from a.
    EXPECT_EQ(at_host[0].quic_addr, placeholder_address(5));

    std::lock_guard lock(mutex);
    // Peer id, then length 5, then the five characters of "for a".
    const Bytes for_a{0xA0, 0xA1, 0xA2, 0xA3, 0x00, 0x05, 'f', 'o', 'r', ' ', 'a'};
    // A client packs its batch for the host route without a prefix. The message going to the host
    // has one, so the sender's id is put in front on the way.
    const Bytes from_a{0xA0, 0xA1, 0xA2, 0xA3, 0x00, 0x06, 'f', 'r', 'o', 'm', ' ', 'a'};
    // The messages are searched for rather than compared by position, since the two directions
    // have no fixed order between them.
    EXPECT_NE(std::ranges::find(messages, std::pair{PumpDirection::ToClient, for_a}), messages.end());
    EXPECT_NE(std::ranges::find(messages, std::pair{PumpDirection::ToHost, from_a}), messages.end());
}

TEST_F(RelayTest, DatagramsTooLargeForABatchAreLeftOut) {
    RelaySide& client = join(kRelayedPeerA, 5);
    client.mux->send_transmit(placeholder_address(1), Bytes(65535, 1));  // over the host route's limit
    client.mux->send_transmit(placeholder_address(1), Bytes(65534, 2));
    client.mux->send_transmit(placeholder_address(1), bytes("end"));
    // Three were sent and two are awaited. As order is kept, finding the second and third here
    // shows that the first was left out and not merely late, and that it did not take its
    // neighbours with it.
    auto at_host = receive(*host_.mux, 2);
    ASSERT_EQ(at_host.size(), 2u);
    EXPECT_EQ(at_host[0].bytes, Bytes(65534, 2));
    EXPECT_EQ(at_host[1].bytes, bytes("end"));

    // The prefix makes the limit four bytes lower in this direction: 4 + 2 + 65,531 = 65,537, one
    // too many.
    host_.mux->send_transmit(placeholder_address(5), Bytes(65531, 3));  // over a peer route's limit
    host_.mux->send_transmit(placeholder_address(5), Bytes(65530, 4));
    host_.mux->send_transmit(placeholder_address(5), bytes("end"));
    auto at_client = receive(*client.mux, 2);
    ASSERT_EQ(at_client.size(), 2u);
    EXPECT_EQ(at_client[0].bytes, Bytes(65530, 4));
    EXPECT_EQ(at_client[1].bytes, bytes("end"));
}

TEST_F(RelayTest, TheFilterDropsHoldsAndDelays) {
    RelaySide& client = join(kRelayedPeerA, 5);
    // The index counts packets from 0 and here equals the byte that each packet carries. Packets
    // to the client are passed untouched.
    pump_->set_filter([](const PumpPacket& p) {
        if (p.direction != PumpDirection::ToHost) return PumpVerdict::pass();
        switch (p.index) {
            case 1: return PumpVerdict::drop();
            case 2:
            case 3: return PumpVerdict::hold();
            case 4: return PumpVerdict::delay_by(1ms);
            default: return PumpVerdict::pass();
        }
    });
    for (int i = 0; i < 6; ++i) client.mux->send_transmit(placeholder_address(1), Bytes{static_cast<std::uint8_t>(i)});
    auto first = receive(*host_.mux, 3);  // 0, 5 and the delayed 4, in some order
    std::vector<Bytes> got = contents(first);
    // The delayed 4 may arrive before or after 5, so the contents are sorted before they are
    // compared.
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<Bytes>{{0}, {4}, {5}}));
    // Packets 2 and 3 are still in the pump; the dropped 1 is not counted.
    EXPECT_EQ(pump_->held(), 2u);
    pump_->release_held();
    // Held packets come out last in, first out, which gives the receiver a true reordering.
    EXPECT_EQ(contents(receive(*host_.mux, 2)), (std::vector<Bytes>{{3}, {2}}));  // reordered
    // Five of the six have now arrived. An empty queue shows that packet 1 is gone for good.
    EXPECT_EQ(host_.mux->try_receive(), std::nullopt);
}

}  // namespace
}  // namespace corvane::link
