// Muxes on real sockets on loopback.
#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "paths/mux.hpp"
#include "link/testing/test_bytes.hpp"
#include "link/testing/patience.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The sixteen bytes spell ::1 in network order.
SocketAddress loopback6(std::uint16_t port) {
    return SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port);
}

SocketAddress loopback4(std::uint16_t port) { return SocketAddress::v4({127, 0, 0, 1}, port); }

// A mux together with the receiving end of its relay queue, kept so that a test can check what was
// put there.
struct Endpoint {
    std::shared_ptr<Mux> mux;
    std::optional<Receiver<RelayDatagram>> relay_rx;
    std::uint16_t port = 0;
};

class MuxLoopbackTest : public ::testing::Test {
protected:
    // The system picks the port, so it is read back from the mux after binding; several endpoints
    // can then coexist in one test without clashing.
    Endpoint endpoint() {
        auto [tx, rx] = channel<RelayDatagram>(kRelayQueueCapacity);
        Endpoint e;
        e.mux = start_mux(bind_mux_socket(rt_.executor()).value(), std::move(tx)).value();
        e.relay_rx.emplace(std::move(rx));
        e.port = e.mux->local_port().value();
        return e;
    }

    // The number n is local to this mux: it is the address that send_transmit takes here and that
    // received datagrams carry here. Two muxes may number each other differently, as when a knows
    // b as 1 while b knows a as 7.
    std::shared_ptr<MuxConnection> connect(Endpoint& e, std::uint64_t n) {
        auto connection = std::make_shared<MuxConnection>(placeholder_address(n));
        e.mux->add_connection(connection);
        return connection;
    }

    // The next QUIC datagram of the mux, or nothing after kPatience.
    std::optional<ReceivedDatagram> next_quic(Endpoint& e) {
        auto got = rt_.block_on(with_timeout(kPatience, e.mux->receive()));
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    template <class T>
    std::optional<T> next(Receiver<T>& rx) {
        auto got = rt_.block_on(rx.recv_for(kPatience));
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    // Being a fixture member, the runtime outlives the endpoints a test body holds as locals. Its
    // workers run the muxes while the test thread waits in block_on.
    Runtime rt_{{.name = "test", .workers = 2}};
};

TEST_F(MuxLoopbackTest, TheSocketIsDualStackAndNonBlockingOnAPortOfTheSystemsChoice) {
    auto socket = bind_mux_socket(rt_.executor());
    ASSERT_TRUE(socket) << socket.error().message();
    boost::asio::ip::v6_only v6_only;
    socket->get_option(v6_only);
    // With v6_only off, this one socket also takes IPv4 traffic, which the IPv4 half of the next
    // test depends on.
    EXPECT_FALSE(v6_only.value());
    EXPECT_TRUE(socket->non_blocking());
    EXPECT_TRUE(socket->local_endpoint().address().is_unspecified());
    EXPECT_NE(socket->local_endpoint().port(), 0);
}

TEST_F(MuxLoopbackTest, QuicIsAcceptedOnlyOnceItsSourceIsNotedOverIPv6AndIPv4) {
    Endpoint a = endpoint();
    Endpoint b = endpoint();
    auto b_at_a = connect(a, 1);
    auto a_at_b = connect(b, 7);
    // A probe sent after a datagram shows, once it arrives, that the mux has sorted the datagram.
    auto [inbox_tx, inbox_rx] = channel<ProbeArrival>(8);
    const ProbeId id{1, 2, 3, 4};
    // A probe route is set without noting a source, so the barrier probes get through while QUIC
    // from the same address is still refused.
    b.mux->set_probe_route(a_at_b, id, std::move(inbox_tx));
    const struct {
        SocketAddress b_address;
        SocketAddress a_source;
    } paths[] = {{loopback6(b.port), loopback6(a.port)}, {loopback4(b.port), loopback4(a.port)}};
    // The second pass starts with a's IPv6 source already noted, so it also shows that noting one
    // address does not admit the same peer from its IPv4 address.
    for (const auto& path : paths) {
        a.mux->set_direct_address(b_at_a, path.b_address);
        // Sent speaks for the sending side alone: b drops this datagram, yet the result is the
        // same as for the accepted one below.
        EXPECT_EQ(a.mux->send_transmit(placeholder_address(1), bytes("before")), SendResult::Sent);
        a.mux->send_direct(path.b_address, probe(id, 0));
        auto barrier = next(inbox_rx);
        ASSERT_TRUE(barrier);
        EXPECT_EQ(barrier->source, path.a_source);
        // This check must follow the barrier. Before it, an empty queue could just mean that the
        // datagram had not been read yet.
        EXPECT_EQ(b.mux->try_receive(), std::nullopt);

        b.mux->note_direct_source(a_at_b, path.a_source);
        EXPECT_EQ(a.mux->send_transmit(placeholder_address(1), bytes("after")), SendResult::Sent);
        auto got = next_quic(b);
        ASSERT_TRUE(got) << path.a_source.to_string();
        EXPECT_EQ(got->bytes, bytes("after")) << path.a_source.to_string();
        // The address is b's own number for the connection, not the 1 that a used to send.
        EXPECT_EQ(got->quic_addr, placeholder_address(7));
    }
    // With a direct address set, nothing sent here may end up in a's relay queue.
    EXPECT_EQ(a.relay_rx->size(), 0u);
}

TEST_F(MuxLoopbackTest, StunAnswersAreConsumedAndOnlyTheirServerCompletesAQuery) {
    Endpoint a = endpoint();
    Endpoint b = endpoint();
    Endpoint c = endpoint();
    auto b_at_a = connect(a, 1);
    auto b_at_c = connect(c, 1);
    auto a_at_b = connect(b, 2);
    auto c_at_b = connect(b, 3);
    a.mux->set_direct_address(b_at_a, loopback6(b.port));
    c.mux->set_direct_address(b_at_c, loopback6(b.port));
    // Both senders are noted sources, so a STUN answer missing from the QUIC queue was taken out
    // by the sorting and not refused for its source.
    b.mux->note_direct_source(a_at_b, loopback6(a.port));
    b.mux->note_direct_source(c_at_b, loopback6(c.port));

    const StunTransactionId id{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    auto [reply_tx, reply_rx] = oneshot<SocketAddress>();
    b.mux->add_pending_stun(id, {loopback6(a.port), std::move(reply_tx)});
    // Port and address are XORed with the STUN magic cookie 0x2112A442: 0xA3C6 ^ 0x2112 = 0x82D4 =
    // 33492, and 0xE112A443 ^ 0x2112A442 = 0xC0000001 = 192.0.0.1.
    const Bytes mapped{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA3, 0xC6, 0xE1, 0x12, 0xA4, 0x43};  // 192.0.0.1:33492

    c.mux->send_direct(loopback6(b.port), stun_answer(id, mapped));  // not the query's server
    a.mux->send_direct(loopback6(b.port), stun_answer({1, 2, 3}, mapped));  // not a pending id
    // Sent from the same socket as the wrong server's answer, so receiving this first shows that
    // the answer was not passed on as QUIC.
    c.mux->send_transmit(placeholder_address(1), bytes("sentinel"));
    auto got = next_quic(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, bytes("sentinel"));
    EXPECT_EQ(got->quic_addr, placeholder_address(3));

    // The same id now comes from the address the query was registered with. That it still
    // completes shows the earlier answer from c did not use the query up.
    a.mux->send_direct(loopback6(b.port), stun_answer(id, mapped));
    auto answer = rt_.block_on(reply_rx.recv_for(kPatience));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, SocketAddress::v4({192, 0, 0, 1}, 33492));
    // If either of a's answers had been queued as QUIC, it would come out ahead of this datagram.
    a.mux->send_transmit(placeholder_address(1), bytes("after"));
    got = next_quic(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, bytes("after"));
}

TEST_F(MuxLoopbackTest, ProbesReachThePeerTheirIdNamesWithTheirSource) {
    Endpoint a = endpoint();
    Endpoint b = endpoint();
    auto a_at_b = connect(b, 2);
    auto [inbox_tx, inbox_rx] = channel<ProbeArrival>(256);
    const ProbeId id{0xA1, 0xB2, 0xC3, 0xD4};
    b.mux->set_probe_route(a_at_b, id, std::move(inbox_tx));
    b.mux->note_direct_source(a_at_b, loopback6(a.port));

    // The noted source does not help a probe with an unknown id: it must show up neither in the
    // inbox, where 0x22 comes first, nor as QUIC, where the altered datagram below comes first.
    a.mux->send_direct(loopback6(b.port), probe({0, 0, 0, 1}, 0x11));  // unknown id
    a.mux->send_direct(loopback6(b.port), probe(id, 0x22));
    auto arrival = next(inbox_rx);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->source, loopback6(a.port));
    EXPECT_EQ(Bytes(arrival->bytes.begin(), arrival->bytes.end()), probe(id, 0x22));

    Bytes quic = probe(id, 0x33);
    // Changing one byte of the leading four is enough to turn the datagram into QUIC, although the
    // id after them still matches the route.
    quic[3] = 0x57;  // no magic: QUIC
    a.mux->send_direct(loopback6(b.port), quic);
    auto got = next_quic(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, quic);
    // The altered datagram was sent last, so its arrival means the probes before it have been
    // sorted and an empty inbox is conclusive.
    EXPECT_EQ(inbox_rx.try_recv(), std::nullopt);
}

TEST_F(MuxLoopbackTest, ARealSourceEvictedAtTheLimitIsNoLongerAccepted) {
    Endpoint a = endpoint();
    Endpoint b = endpoint();
    Endpoint c = endpoint();
    auto b_at_a = connect(a, 1);
    auto b_at_c = connect(c, 1);
    auto a_at_b = connect(b, 2);
    auto c_at_b = connect(b, 3);
    a.mux->set_direct_address(b_at_a, loopback6(b.port));
    c.mux->set_direct_address(b_at_c, loopback6(b.port));
    // c's source belongs to another connection, so the addresses piled onto a's connection below
    // do not push it out.
    b.mux->note_direct_source(c_at_b, loopback6(c.port));

    b.mux->set_direct_address(a_at_b, SocketAddress::v4({192, 0, 2, 1}, 1));  // oldest, but the direct address
    b.mux->note_direct_source(a_at_b, loopback6(a.port));                     // next oldest
    // Ports 2 to 15 add 14 sources to the two above, which fills the list to 16 without evicting
    // any; the "accepted" datagram confirms that a's real address is still in it.
    for (std::uint16_t i = 2; i <= 15; ++i) b.mux->note_direct_source(a_at_b, SocketAddress::v4({192, 0, 2, 1}, i));
    a.mux->send_transmit(placeholder_address(1), bytes("accepted"));
    auto got = next_quic(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, bytes("accepted"));

    b.mux->note_direct_source(a_at_b, SocketAddress::v4({192, 0, 2, 1}, 16));  // the 17th
    // The direct address is the oldest entry but is spared, so the eviction falls on the next
    // oldest, a's loopback address.
    EXPECT_EQ(a_at_b->direct_sources().front(), SocketAddress::v4({192, 0, 2, 1}, 1));
    a.mux->send_transmit(placeholder_address(1), bytes("evicted"));
    // The two datagrams come from different sockets, so this relies on loopback queueing them in
    // the order of the calls: an accepted "evicted" would be received before the sentinel.
    c.mux->send_transmit(placeholder_address(1), bytes("sentinel"));
    got = next_quic(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, bytes("sentinel"));
}

// Random datagrams, many shaped like STUN answers and probes, fired at a mux from a noted source:
// every one lands where the sorting rules say, and the mux keeps working.
TEST_F(MuxLoopbackTest, RandomDatagramsLandWhereTheRulesSay) {
    // Sending in rounds and draining after each keeps the backlog at 50 datagrams at most, so that
    // neither the socket buffer nor the inbox has to hold all 2000.
    constexpr int kRounds = 40;
    constexpr int kPerRound = 50;
    Endpoint b = endpoint();
    auto x_at_b = connect(b, 2);
    // The capacity equals a round's size, so the inbox has room even if all 50 datagrams are
    // probes for this id.
    auto [inbox_tx, inbox_rx] = channel<ProbeArrival>(kPerRound);
    const ProbeId id{9, 8, 7, 6};
    b.mux->set_probe_route(x_at_b, id, std::move(inbox_tx));

    ip::udp::socket shooter(rt_.executor(), ip::udp::endpoint(ip::udp::v6(), 0));
    b.mux->note_direct_source(x_at_b, loopback6(shooter.local_endpoint().port()));
    const ip::udp::endpoint target(ip::address_v6::loopback(), b.port);

    // The fixed seed makes a failing sequence repeat on the next run.
    std::mt19937 rng(20240607);
    auto random_bytes = [&rng](std::size_t n) {
        Bytes out(n);
        for (auto& byte : out) byte = static_cast<std::uint8_t>(rng());
        return out;
    };
    std::vector<Bytes> expected_quic, got_quic, expected_probes, got_probes;
    for (int round = 0; round < kRounds; ++round) {
        std::size_t quic_in_round = 0, probes_in_round = 0;
        for (int i = 0; i < kPerRound; ++i) {
            Bytes d;
            switch (rng() % 4) {
                // The length runs from 0 to 1399, so empty datagrams can occur, and they are
                // expected to arrive as QUIC too.
                case 0: d = random_bytes(rng() % 1400); break;
                case 1:
                    // Lengths from 18 to 217 straddle the 20-byte STUN header: with the same
                    // leading bytes, 19 bytes count as QUIC and 20 as STUN.
                    d = random_bytes(18 + rng() % 200);
                    if (d.size() >= 8) std::copy_n(Bytes{0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42}.begin(), 8, d.begin());
                    break;
                case 2:
                    // Of the lengths 32, 33 and 34 just 33 makes a probe; the other two go to QUIC
                    // despite the magic.
                    d = random_bytes(32 + rng() % 3);
                    std::copy_n(Bytes{0x0D, 0x51, 0x5A, 0x56}.begin(), 4, d.begin());
                    // About half get the routed id. The rest keep random id bytes, which exercises
                    // probes that belong to no route.
                    if (rng() % 2) std::copy(id.begin(), id.end(), d.begin() + 4);
                    break;
                default: d = random_bytes(33); break;
            }
            // The test sorts each datagram by its own reading of the rules, not by the case that
            // built it, since random bytes could match by chance. The size checks come first so
            // that short datagrams are not indexed past their end.
            const bool stun_like = d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 && d[4] == 0x21 &&
                                   d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42;
            const bool probe_like = d.size() == 33 && d[0] == 0x0D && d[1] == 0x51 && d[2] == 0x5A && d[3] == 0x56;
            if (!stun_like && !probe_like) {
                expected_quic.push_back(d);
                ++quic_in_round;
            }
            // STUN-like datagrams and probes with another id enter neither list: no query is
            // pending and no route matches, so they must vanish.
            if (probe_like && std::equal(id.begin(), id.end(), d.begin() + 4)) {
                expected_probes.push_back(d);
                ++probes_in_round;
            }
            shooter.send_to(boost::asio::buffer(d), target);
        }
        // Just as many are taken as were expected, so a wrongly dropped datagram shows up as a
        // timeout in its own round.
        for (std::size_t i = 0; i < quic_in_round; ++i) {
            auto got = next_quic(b);
            ASSERT_TRUE(got) << "round " << round;
            EXPECT_EQ(got->quic_addr, placeholder_address(2));
            got_quic.push_back(got->bytes);
        }
        for (std::size_t i = 0; i < probes_in_round; ++i) {
            auto got = next(inbox_rx);
            ASSERT_TRUE(got) << "round " << round;
            got_probes.emplace_back(got->bytes.begin(), got->bytes.end());
        }
    }
    // Loopback keeps one sender's order in practice; compare as sets so that it need not.
    std::ranges::sort(expected_quic);
    std::ranges::sort(got_quic);
    std::ranges::sort(expected_probes);
    std::ranges::sort(got_probes);
    EXPECT_EQ(got_quic, expected_quic);
    EXPECT_EQ(got_probes, expected_probes);
    // A datagram delivered as QUIC by mistake either displaces an expected one in the comparison
    // above or is left over here.
    EXPECT_EQ(b.mux->try_receive(), std::nullopt);
}

}  // namespace
}  // namespace corvane::link
