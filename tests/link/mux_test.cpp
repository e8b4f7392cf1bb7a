// The Mux as the driver of its tables: what it queues for QUIC, the probers and STUN queries, and
// what it sends through its writer and the relay; without the network.
#include "paths/mux.hpp"

#include <string>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "link/testing/test_bytes.hpp"

namespace corvane::link {
namespace {

// Runs a mux that has no socket. The tests play the network by calling demux_datagram and
// deliver_relayed, then drain the two queues that leave the mux: received datagrams for QUIC and
// datagrams for the relay.
class MuxTest : public ::testing::Test {
protected:
    // The sending half of the relay queue goes to the mux and the fixture keeps the receiving
    // half. Passing nullopt means no socket, and value() throws if the start fails.
    MuxTest() {
        auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
        relay_rx_.emplace(std::move(rx));
        mux_ = start_mux(std::nullopt, std::move(tx)).value();
    }

    std::shared_ptr<MuxConnection> connect(std::uint64_t n) {
        auto connection = std::make_shared<MuxConnection>(placeholder_address(n));
        mux_->add_connection(connection);
        return connection;
    }

    // Empties the queue without waiting, so each call returns just what has arrived since the one
    // before. Checking that the result is empty therefore also leaves a clean start for the next
    // step.
    std::vector<ReceivedDatagram> received() {
        std::vector<ReceivedDatagram> out;
        while (auto d = mux_->try_receive()) out.push_back(std::move(*d));
        return out;
    }

    // Drains the relay queue in the same way, without waiting for more.
    std::vector<RelayDatagram> relayed() {
        std::vector<RelayDatagram> out;
        while (auto d = relay_rx_->try_recv()) out.push_back(std::move(*d));
        return out;
    }

    // Optional because the receiver comes out of channel() inside the constructor body, after the
    // members have been built.
    std::optional<Receiver<RelayDatagram>> relay_rx_;
    std::shared_ptr<Mux> mux_;
};

TEST_F(MuxTest, QuicIsAcceptedOnlyFromNotedSourcesAndAttributedToThePlaceholder) {
    auto peer = connect(2);
    const SocketAddress real = example_v4(7, 4000);
    mux_->demux_datagram(real, bytes("early"));
    EXPECT_TRUE(received().empty());  // the peer's real address, but not noted yet
    mux_->note_direct_source(peer, real);
    mux_->demux_datagram(real, bytes("quic"));
    mux_->demux_datagram(example_v4(7, 4001), bytes("other port"));
    const auto got = received();
    // One datagram, so the early one was dropped and not held back until its source was noted. The
    // other port was not noted and adds nothing.
    ASSERT_EQ(got.size(), 1u);
    // QUIC sees the placeholder and not the real address, so its view of the peer does not change
    // when the path does.
    EXPECT_EQ(got[0].quic_addr, placeholder_address(2));
    EXPECT_EQ(got[0].bytes, bytes("quic"));
}

TEST_F(MuxTest, StunAnswersNeverReachQuicAndCompleteOnlyTheirServersQuery) {
    auto peer = connect(2);
    const SocketAddress server = example_v4(1, 3478);
    const SocketAddress impostor = example_v4(9, 3478);
    // Both addresses are noted as QUIC sources on purpose. If a STUN answer were mistaken for QUIC
    // it would then show up in received(), and the empty checks would catch it.
    mux_->note_direct_source(peer, server);
    mux_->note_direct_source(peer, impostor);
    const StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto [reply_tx, reply_rx] = oneshot<SocketAddress>();
    mux_->add_pending_stun(id, {server, std::move(reply_tx)});

    // The attribute reads type 0x0001, length 8, a zero byte, family 1 for IPv4, then port 0x1F90
    // = 8080 and the four address bytes.
    const Bytes mapped{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1F, 0x90, 203, 0, 113, 9};  // 203.0.113.9:8080
    mux_->demux_datagram(server, stun_answer({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, mapped));  // unknown id
    mux_->demux_datagram(impostor, stun_answer(id, mapped));                                   // wrong server
    mux_->demux_datagram(server, stun_answer(id, {}));  // header only: looks like STUN, nothing else
    EXPECT_TRUE(received().empty());
    // The header-only answer came from the right server: it ended the query without an address.
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    // The outer optional says whether the wait ended within five seconds, the inner one whether an
    // address came. An empty inner value also proves that neither earlier answer completed the
    // query, since both carried a mapped address.
    const auto outcome = rt.block_on(reply_rx.recv_for(std::chrono::seconds(5)));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt);

    auto [reply2_tx, reply2_rx] = oneshot<SocketAddress>();
    // The id can be used again because the first query has ended. This time the impostor answers
    // first, and its answer must not use up the entry, as the server's answer right after it still
    // has to find it.
    mux_->add_pending_stun(id, {server, std::move(reply2_tx)});
    mux_->demux_datagram(impostor, stun_answer(id, mapped));
    mux_->demux_datagram(server, stun_answer(id, mapped));
    EXPECT_EQ(reply2_rx.try_recv(), SocketAddress::v4({203, 0, 113, 9}, 8080));
    EXPECT_TRUE(received().empty());

    const Bytes almost = stun_answer(id);  // 19 bytes cannot be a STUN answer: QUIC
    // The header is cut one byte short and comes from a noted source, so it is queued for QUIC.
    mux_->demux_datagram(server, std::span(almost).first(19));
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(MuxTest, AStunAnswerWithAnIPv4MappedAddressGivesPlainIPv4) {
    const SocketAddress server = example_v4(1, 19302);
    const StunTransactionId id{};
    auto [reply_tx, reply_rx] = oneshot<SocketAddress>();
    mux_->add_pending_stun(id, {server, std::move(reply_tx)});
    // MAPPED-ADDRESS, IPv6 family, ::ffff:192.0.2.44 port 5000.
    const Bytes mapped{0x00, 0x01, 0x00, 0x14, 0x00, 0x02, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 44};
    // The port is 0x1388 = 5000, and the address is ten zero bytes, two of 0xFF and then the IPv4
    // bytes. It has to come back as IPv4, because the same address in its IPv6 form would not
    // compare equal to the plain one.
    mux_->demux_datagram(server, stun_answer(id, mapped));
    EXPECT_EQ(reply_rx.try_recv(), SocketAddress::v4({192, 0, 2, 44}, 5000));
}

TEST_F(MuxTest, ProbesGoToThePeerTheirIdNames) {
    auto a = connect(2);
    auto b = connect(3);
    auto [a_tx, a_rx] = channel<ProbeArrival>(256);
    // Room for one arrival, so the second probe for b finds the inbox full.
    auto [b_tx, b_rx] = channel<ProbeArrival>(1);
    mux_->set_probe_route(a, {1, 1, 1, 1}, std::move(a_tx));
    mux_->set_probe_route(b, {2, 2, 2, 2}, std::move(b_tx));
    const SocketAddress source = example_v4(5, 6000);
    // The source belongs to a, yet the probe with b's id sent from it below reaches b. The id in
    // the probe decides, not the address.
    mux_->note_direct_source(a, source);

    mux_->demux_datagram(source, probe({1, 1, 1, 1}));
    mux_->demux_datagram(source, probe({2, 2, 2, 2}, 0x01));
    mux_->demux_datagram(source, probe({2, 2, 2, 2}, 0x02));  // b's inbox is full: dropped
    mux_->demux_datagram(source, probe({3, 3, 3, 3}));        // unknown id: dropped
    auto arrival = a_rx.try_recv();
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->source, source);
    EXPECT_EQ(Bytes(arrival->bytes.begin(), arrival->bytes.end()), probe({1, 1, 1, 1}));
    // The older probe is the one kept: a full inbox turns the new arrival away and does not
    // overwrite what is waiting.
    EXPECT_EQ(b_rx.try_recv()->bytes.back(), 0x01);
    EXPECT_FALSE(a_rx.try_recv());
    EXPECT_FALSE(b_rx.try_recv());
    EXPECT_TRUE(received().empty());

    // Without the magic, or with another length, a datagram from a noted source is QUIC.
    Bytes no_magic = probe({1, 1, 1, 1});
    no_magic[0] = 0x0E;
    Bytes longer = probe({1, 1, 1, 1});
    longer.push_back(0);
    mux_->demux_datagram(source, no_magic);
    mux_->demux_datagram(source, longer);
    // With 32 bytes it is one short of a probe, while the datagram before it was one byte too
    // long.
    mux_->demux_datagram(source, std::span(longer).first(32));
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(MuxTest, RelayedBatchesAreReadUpToTheirFirstBadRecord) {
    auto peer = connect(2);
    mux_->set_relay_route(peer, RelayRoute::peer({0, 0, 0, 7}));
    const auto& cases = relay_batch_cases();
    for (const auto& c : cases) {
        mux_->deliver_relayed(RelayRoute::peer({0, 0, 0, 7}), c.batch);
        std::vector<Bytes> got;
        // Draining inside the loop keeps the cases apart, so what one batch delivers cannot count
        // for the next.
        for (auto& d : received()) {
            EXPECT_EQ(d.quic_addr, placeholder_address(2)) << c.name;
            got.push_back(d.bytes);
        }
        EXPECT_EQ(got, c.datagrams) << c.name;
    }
    // The route has to match exactly. Neither another relay peer id nor the host route leads to
    // this connection, so both batches are dropped.
    mux_->deliver_relayed(RelayRoute::peer({0, 0, 0, 8}), cases[0].batch);
    mux_->deliver_relayed(RelayRoute::host(), cases[0].batch);
    EXPECT_TRUE(received().empty());
}

TEST_F(MuxTest, ARemovedConnectionIsInNoTableAndHoldsNothing) {
    auto peer = connect(2);
    auto [probe_tx, probe_rx] = channel<ProbeArrival>(4);
    const SocketAddress source = example_v4(3, 1000);
    mux_->set_relay_route(peer, RelayRoute::host());
    mux_->set_probe_route(peer, {4, 4, 4, 4}, std::move(probe_tx));
    mux_->set_direct_address(peer, source);
    mux_->remove_connection(peer);

    EXPECT_TRUE(peer->direct_sources().empty());
    EXPECT_EQ(peer->direct_address(), std::nullopt);
    EXPECT_EQ(peer->relay_route(), std::nullopt);
    EXPECT_EQ(peer->probe_id(), std::nullopt);
    // The channel's one sender was moved into the mux, so the receiver can report its end only
    // once the mux has destroyed it.
    EXPECT_TRUE(probe_rx.is_ended());  // the mux let go of the prober's inbox
    // The next three lines try the ways in one by one: by source address, by probe id and by relay
    // route.
    mux_->demux_datagram(source, bytes("quic"));
    mux_->demux_datagram(source, probe({4, 4, 4, 4}));
    mux_->deliver_relayed(RelayRoute::host(), Bytes{0x00, 0x01, 0x42});
    EXPECT_TRUE(received().empty());
    // Sent does not promise that anything left. A datagram for an unknown placeholder is dropped
    // and still reported as Sent, and the relay queue stays empty.
    EXPECT_EQ(mux_->send_transmit(placeholder_address(2), bytes("x")), SendResult::Sent);
    EXPECT_TRUE(relayed().empty());
    EXPECT_EQ(peer.use_count(), 1);
}

TEST_F(MuxTest, WithoutASocketEverythingGoesOverTheRelay) {
    auto host = connect(1);
    // The connection is known but has no relay route yet, so this datagram is dropped without an
    // error.
    EXPECT_EQ(mux_->send_transmit(placeholder_address(1), bytes("no route")), SendResult::Sent);
    mux_->set_relay_route(host, RelayRoute::host());
    mux_->set_direct_address(host, example_v4(1, 1000));  // no socket: the relay carries it anyway
    // The last argument is the segment size: ten bytes cut by four leave as datagrams of 4, 4 and
    // 2 bytes, the last one shorter.
    EXPECT_EQ(mux_->send_transmit(placeholder_address(1), bytes("abcdefghij"), 4), SendResult::Sent);
    EXPECT_EQ(mux_->send_transmit(placeholder_address(9), bytes("unknown")), SendResult::Sent);
    std::vector<Bytes> got;
    for (auto& d : relayed()) {
        EXPECT_EQ(d.route, RelayRoute::host());
        got.push_back(d.bytes);
    }
    // Just the three segments arrive; the datagram sent before the route was set and the one for
    // the unknown placeholder left no trace.
    EXPECT_EQ(got, (std::vector<Bytes>{bytes("abcd"), bytes("efgh"), bytes("ij")}));
    EXPECT_EQ(mux_->socket(), nullptr);
    EXPECT_EQ(mux_->local_port(), std::nullopt);
    // Sending directly does report the lack of a socket, unlike send_transmit, which falls back to
    // the relay.
    EXPECT_EQ(mux_->send_direct(example_v4(1, 1000), bytes("nothing")), asio::error::bad_descriptor);
    Runtime rt({.flavour = RuntimeFlavour::CurrentThread, .name = "test"});
    // Without a socket there is nothing to wait for, so this has to finish by itself; otherwise
    // block_on would hang the test.
    rt.block_on(mux_->wait_writable());
}

TEST_F(MuxTest, PollReceivedHandsOverAtMostOneDatagramPerSlot) {
    auto peer = connect(2);
    mux_->note_direct_source(peer, example_v4(1, 1));
    // The payloads are the numbers 0 to 4, which makes the order visible. Three slots take 0, 1
    // and 2; the next call fills two slots with 3 and 4 and returns 2.
    for (std::uint8_t i = 0; i < 5; ++i) mux_->demux_datagram(example_v4(1, 1), Bytes{i});
    std::array<ReceivedDatagram, 3> slots;
    EXPECT_EQ(mux_->poll_received(slots), 3u);
    EXPECT_EQ(slots[2].bytes, Bytes{2});
    EXPECT_EQ(mux_->poll_received(slots), 2u);
    EXPECT_EQ(slots[1].bytes, Bytes{4});
    EXPECT_EQ(mux_->poll_received(slots), 0u);
}

TEST_F(MuxTest, TheReceiveQueueDropsWhatDoesNotFit) {
    auto peer = connect(2);
    mux_->note_direct_source(peer, example_v4(1, 1));
    // Nobody reads during the loop, and it runs on the reader's own thread. The mux must therefore
    // drop the last ten datagrams, because waiting for room would never end.
    for (std::size_t i = 0; i < kReceiveQueueCapacity + 10; ++i) mux_->demux_datagram(example_v4(1, 1), bytes("q"));
    EXPECT_EQ(received().size(), kReceiveQueueCapacity);
}

// The direct-send rules need a socket; the mux is made with a writer that records instead.
class MuxSendTest : public ::testing::Test {
protected:
    // The relay queue holds just two datagrams here, so a test can overflow it with a third. The
    // socket is really bound, but the recorder ignores it and no packet goes out.
    MuxSendTest() {
        auto [tx, rx] = channel<RelayDatagram>(2);
        relay_rx_.emplace(std::move(rx));
        // Captures this, so it may run only while the fixture is alive. It reads next_error_ at
        // the time of the call, which lets a test choose the outcome just before it sends.
        const auto recorder = [this](UdpSocket&, const SocketAddress& to, ByteView b) {
            sent_.push_back({to, Bytes(b.begin(), b.end())});
            return next_error_;
        };
        mux_ = start_mux(bind_mux_socket(context_.get_executor()).value(), std::move(tx), recorder).value();
        peer_ = std::make_shared<MuxConnection>(placeholder_address(1));
        mux_->add_connection(peer_);
        mux_->set_relay_route(peer_, RelayRoute::host());
    }

    // Counts the relay copies and removes them, so the queue is empty again for the next case.
    std::size_t relayed() {
        std::size_t n = 0;
        while (relay_rx_->try_recv()) ++n;
        return n;
    }

    // Declared before mux_ and so destroyed after it, because the socket given to the mux was made
    // with this context's executor.
    asio::io_context context_;
    std::optional<Receiver<RelayDatagram>> relay_rx_;
    std::shared_ptr<Mux> mux_;
    std::shared_ptr<MuxConnection> peer_;
    std::vector<std::pair<SocketAddress, Bytes>> sent_;
    error_code next_error_;
};

TEST_F(MuxSendTest, DirectAddressAlsoRelayAndFallback) {
    const SocketAddress direct = example_v4(1, 1000);
    struct Case {
        const char* name;
        bool has_direct;
        bool also_relay;
        error_code error;
        SendResult result;
        std::size_t direct_sends;
        std::size_t relay_copies;
    };
    // WouldBlock leaves the packet with the caller, so no relay copy may be made: a retry would
    // relay it a second time. Other send errors count as a lost packet and do not stop the relay
    // copy.
    const std::vector<Case> cases = {
        {"direct only", true, false, {}, SendResult::Sent, 1, 0},
        {"direct and relay", true, true, {}, SendResult::Sent, 1, 1},
        {"relay without a direct address", false, false, {}, SendResult::Sent, 0, 1},
        {"would block: no relay copy", true, true, asio::error::would_block, SendResult::WouldBlock, 1, 0},
        {"another send error is dropped", true, false, asio::error::host_unreachable, SendResult::Sent, 1, 0},
        {"another send error, relay too", true, true, asio::error::host_unreachable, SendResult::Sent, 1, 1},
    };
    for (const auto& c : cases) {
        mux_->set_direct_address(peer_, c.has_direct ? std::optional(direct) : std::nullopt);
        // Comes after the direct address, because setting a new address clears also-relay. The
        // other way round, a case could lose the flag it wants to test.
        peer_->set_also_relay(c.also_relay);
        next_error_ = c.error;
        sent_.clear();
        EXPECT_EQ(mux_->send_transmit(placeholder_address(1), bytes("packet")), c.result) << c.name;
        EXPECT_EQ(sent_.size(), c.direct_sends) << c.name;
        for (const auto& [to, b] : sent_) EXPECT_EQ(to, direct) << c.name;
        EXPECT_EQ(relayed(), c.relay_copies) << c.name;
    }
}

TEST_F(MuxSendTest, ProbesAndStunRequestsLeaveThroughTheWriterToo) {
    next_error_ = asio::error::would_block;
    // The writer's error comes back unchanged here, and there is no fallback: the relay queue
    // stays empty although a connection has a relay route.
    EXPECT_EQ(mux_->send_direct(example_v4(2, 2000), bytes("probe")), asio::error::would_block);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], std::pair(example_v4(2, 2000), bytes("probe")));
    EXPECT_EQ(relayed(), 0u);
}

TEST_F(MuxSendTest, SetDirectAddressClearsAlsoRelayAndAFullRelayQueueDrops) {
    peer_->set_also_relay(true);
    mux_->set_direct_address(peer_, example_v4(1, 1000));
    EXPECT_FALSE(peer_->also_relay());
    EXPECT_EQ(peer_->direct_sources(), std::vector{example_v4(1, 1000)});
    // Without a direct address the sends below have to take the relay. The third finds the queue
    // full and is dropped, but is still reported as Sent.
    mux_->set_direct_address(peer_, std::nullopt);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mux_->send_transmit(placeholder_address(1), bytes("r")), SendResult::Sent);
    EXPECT_EQ(relayed(), 2u);  // the relay-out queue here holds two
}

}  // namespace
}  // namespace corvane::link
