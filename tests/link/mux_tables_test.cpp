// The Mux's routing tables, without a socket, a queue or a runtime.
#include "paths/mux_tables.hpp"
#include "link/testing/test_bytes.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so tables_ starts empty every time and the
// tests can reuse the same placeholder numbers and probe ids.
class MuxTablesTest : public ::testing::Test {
protected:
    // The caller keeps its own shared pointer to the connection, so a test can still inspect it
    // after remove_connection has taken it out of the tables.
    MuxConnectionPtr connect(std::uint64_t n) {
        auto connection = std::make_shared<MuxConnection>(placeholder_address(n));
        tables_.add_connection(connection);
        return connection;
    }

    MuxTables tables_;
};

TEST(MuxTablesDatagramKind, StunAnswersProbesAndQuicAreToldApartByTheirBytes) {
    // Twenty bytes is a whole STUN header: type 0x0101 (Binding success) in bytes 0 and 1, the
    // length in 2 and 3, and the magic cookie 0x2112A442 in bytes 4 to 7.
    Bytes stun(20, 0);
    stun[0] = 0x01;
    stun[1] = 0x01;
    stun[4] = 0x21;
    stun[5] = 0x12;
    stun[6] = 0xA4;
    stun[7] = 0x42;
    Bytes probe{0x0D, 0x51, 0x5A, 0x56};
    probe.resize(33, 0x55);
    Bytes longer = probe;
    longer.push_back(0);
    // The length stays at 33 and one byte of the magic differs, so this case fails if the length
    // alone decides.
    Bytes no_magic = probe;
    no_magic[0] = 0x0E;
    struct Case {
        const char* name;
        Bytes bytes;
        DatagramKind kind;
    };
    // The lengths sit on both sides of each limit: 19 is one short of a STUN header, and 32 and 34
    // surround the one probe length. Whatever matches neither form counts as QUIC, the empty
    // datagram included.
    const Case cases[] = {
        {"a Binding success header", stun, DatagramKind::StunAnswer},
        {"19 bytes of it", Bytes(stun.begin(), stun.begin() + 19), DatagramKind::Quic},
        {"33 bytes with the magic", probe, DatagramKind::Probe},
        {"34 bytes with the magic", longer, DatagramKind::Quic},
        {"32 bytes with the magic", Bytes(probe.begin(), probe.begin() + 32), DatagramKind::Quic},
        {"33 bytes without the magic", no_magic, DatagramKind::Quic},
        {"empty", {}, DatagramKind::Quic},
    };
    for (const auto& c : cases) EXPECT_EQ(datagram_kind(c.bytes), c.kind) << c.name;
}

TEST_F(MuxTablesTest, QuicSourcesAreOnlyTheNotedOnes) {
    auto peer = connect(2);
    const SocketAddress real = example_v4(7, 4000);
    EXPECT_EQ(tables_.by_source(real), nullptr) << "the peer's real address, but not noted yet";
    // Lookup by source starts to work with this call, and it matches address and port together.
    // The placeholder lookup below does not depend on it.
    tables_.note_direct_source(peer, real);
    EXPECT_EQ(tables_.by_source(real), peer);
    EXPECT_EQ(tables_.by_source(example_v4(7, 4001)), nullptr) << "another port";
    EXPECT_EQ(tables_.by_quic_addr(placeholder_address(2)), peer);
}

TEST_F(MuxTablesTest, ProbesAreRoutedByTheirId) {
    auto a = connect(2);
    auto b = connect(3);
    tables_.set_probe_id(a, {1, 1, 1, 1});
    tables_.set_probe_id(b, {2, 2, 2, 2});
    EXPECT_EQ(tables_.by_probe_id({1, 1, 1, 1}), a);
    EXPECT_EQ(tables_.by_probe_id({2, 2, 2, 2}), b);
    EXPECT_EQ(tables_.by_probe_id({3, 3, 3, 3}), nullptr);
    // Setting a second id has to erase the table entry of the first, or probes with the old id
    // would still reach this connection.
    tables_.set_probe_id(a, {4, 4, 4, 4});
    EXPECT_EQ(tables_.by_probe_id({1, 1, 1, 1}), nullptr) << "a new id replaces the old one";
    EXPECT_EQ(a->probe_id(), (ProbeId{4, 4, 4, 4}));
}

TEST_F(MuxTablesTest, TheSeventeenthSourceEvictsTheOldestThatIsNotTheDirectAddress) {
    auto peer = connect(2);
    tables_.set_direct_address(peer, example_v4(0, 1000));
    // The direct address 0 and the sources 1 to 15 make sixteen, which is the limit. Source 16 is
    // then one too many: 0 is the oldest but is the direct address, so 1 has to go.
    for (std::uint8_t i = 1; i < 16; ++i) tables_.note_direct_source(peer, example_v4(i, 1000));
    tables_.note_direct_source(peer, example_v4(16, 1000));

    // direct_sources() lists the oldest first, so the expected order is 0, 2, 3 and so on up to
    // 16.
    std::vector<SocketAddress> expected{example_v4(0, 1000)};
    for (std::uint8_t i = 2; i <= 16; ++i) expected.push_back(example_v4(i, 1000));
    EXPECT_EQ(peer->direct_sources(), expected);
    EXPECT_EQ(tables_.by_source(example_v4(1, 1000)), nullptr) << "evicted";
    EXPECT_EQ(tables_.by_source(example_v4(0, 1000)), peer) << "the direct address stays";

    // Noting a known source moves it to the end and evicts nothing.
    tables_.note_direct_source(peer, example_v4(5, 1000));
    // The order is now 0, 2, 3, 4, 6 and on to 16, then 5. Index 1 still holds 2, which shows that
    // nothing was evicted.
    auto sources = peer->direct_sources();
    EXPECT_EQ(sources.size(), 16u);
    EXPECT_EQ(sources.back(), example_v4(5, 1000));
    EXPECT_EQ(sources[1], example_v4(2, 1000));
}

TEST_F(MuxTablesTest, AnEvictedSourceThatAnotherPeerTookOverStaysWithThatPeer) {
    auto a = connect(2);
    auto b = connect(3);
    const SocketAddress shared = example_v4(1, 1000);
    tables_.note_direct_source(a, shared);
    tables_.note_direct_source(b, shared);  // the table entry moves to b
    // Sources 2 to 16 fill a's list next to the shared one, and 17 pushes the shared one out.
    // Eviction may erase the table entry only if it still points to a; otherwise b would lose its
    // source here.
    for (std::uint8_t i = 2; i <= 17; ++i) tables_.note_direct_source(a, example_v4(i, 1000));  // evicts `shared` from a
    EXPECT_EQ(a->direct_sources().front(), example_v4(2, 1000));
    EXPECT_EQ(tables_.by_source(shared), b);
}

TEST_F(MuxTablesTest, ARouteTakenOverByAnotherConnectionStaysWithIt) {
    auto a = connect(2);
    auto b = connect(3);
    const RelayRoute route = RelayRoute::peer({1, 2, 3, 4});
    tables_.set_relay_route(a, route);
    tables_.set_relay_route(b, route);
    // Changing a's route and then removing a are two chances to erase an entry that by now belongs
    // to b. Both must check the owner first.
    tables_.set_relay_route(a, RelayRoute::peer({9, 9, 9, 9}));
    tables_.remove_connection(a);
    EXPECT_EQ(tables_.by_route(route), b);
    EXPECT_EQ(tables_.by_route(RelayRoute::peer({9, 9, 9, 9})), nullptr);
    EXPECT_EQ(a->relay_route(), std::nullopt);
    EXPECT_EQ(b->relay_route(), route);
}

TEST_F(MuxTablesTest, ARemovedConnectionIsInNoTableAndHoldsNothing) {
    auto peer = connect(2);
    const SocketAddress source = example_v4(3, 1000);
    tables_.set_relay_route(peer, RelayRoute::host());
    tables_.set_probe_id(peer, {4, 4, 4, 4});
    // This also notes the address as a source, so the removal has a direct_sources() entry to
    // clean up as well.
    tables_.set_direct_address(peer, source);
    tables_.remove_connection(peer);

    EXPECT_TRUE(peer->direct_sources().empty());
    EXPECT_EQ(peer->direct_address(), std::nullopt);
    EXPECT_EQ(peer->relay_route(), std::nullopt);
    EXPECT_EQ(peer->probe_id(), std::nullopt);
    EXPECT_EQ(tables_.by_source(source), nullptr);
    EXPECT_EQ(tables_.by_probe_id({4, 4, 4, 4}), nullptr);
    EXPECT_EQ(tables_.by_route(RelayRoute::host()), nullptr);
    EXPECT_EQ(tables_.transmit_route(placeholder_address(2)), std::nullopt);
    // The local variable is the last owner. A shared pointer left behind in one of the tables
    // would raise this count.
    EXPECT_EQ(peer.use_count(), 1);
}

TEST_F(MuxTablesTest, TransmitRoutesFollowTheDirectAddressAlsoRelayAndTheRoute) {
    auto peer = connect(1);
    // Asks the tables again on each call, so the checks see the current state. value() throws if
    // the connection is unknown, which fails the test.
    const auto route = [&] { return tables_.transmit_route(placeholder_address(1)).value(); };
    EXPECT_EQ(route().direct, std::nullopt);
    EXPECT_EQ(route().relay, std::nullopt);
    tables_.set_relay_route(peer, RelayRoute::host());
    EXPECT_EQ(route().relay, RelayRoute::host());

    peer->set_also_relay(true);
    tables_.set_direct_address(peer, example_v4(1, 1000));
    EXPECT_EQ(route().direct, example_v4(1, 1000));
    EXPECT_FALSE(route().also_relay) << "a new direct address clears also-relay";
    EXPECT_EQ(peer->direct_sources(), std::vector{example_v4(1, 1000)}) << "and is a source";
    peer->set_also_relay(true);
    EXPECT_TRUE(route().also_relay);
    tables_.set_direct_address(peer, std::nullopt);
    EXPECT_EQ(route().direct, std::nullopt);
    // An unknown placeholder gives no route at all, whereas a known connection without any path
    // gives a route whose two fields are empty, as at the start of this test.
    EXPECT_EQ(tables_.transmit_route(placeholder_address(9)), std::nullopt) << "unknown";
}

TEST(MuxTablesRelayBatch, RecordsAreReadUpToTheFirstBadOne) {
    // The same cases run through Mux::deliver_relayed in mux_test.cpp, so a change to them affects
    // both tests.
    const auto& cases = relay_batch_cases();
    for (const auto& c : cases) {
        std::vector<Bytes> got;
        // The callback gets a view, so the bytes are copied out before the reading goes on.
        for_each_relayed(c.batch, [&](ByteView datagram) { got.emplace_back(datagram.begin(), datagram.end()); });
        EXPECT_EQ(got, c.datagrams) << c.name;
    }
}

}  // namespace
}  // namespace corvane::link
