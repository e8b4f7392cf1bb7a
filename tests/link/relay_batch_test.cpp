/*
 * Pins down the byte layout that pack_relay_batches writes and split_host_relay_message takes
 * apart. Datagrams are grouped by route. A batch for a peer route opens with the four bytes of the
 * peer id, one for the host route with nothing, and each datagram then follows its length as two
 * big-endian bytes. A batch holds at most 65,536 bytes, prefix and lengths included, and a
 * datagram that would not fit even alone is left out.
 */
#include "signalling/relay_batch.hpp"

#include <gtest/gtest.h>

namespace corvane::link {
namespace {


const PeerId kPeerA{0x0A, 0x0B, 0x0C, 0x0D};
const PeerId kPeerB{0x01, 0x02, 0x03, 0x04};

RelayDatagram host(Bytes bytes) { return {std::move(bytes), RelayRoute::host()}; }
RelayDatagram peer(const PeerId& id, Bytes bytes) { return {std::move(bytes), RelayRoute::peer(id)}; }

TEST(RelayBatch, AClientPassBecomesOneBatchWithoutPrefix) {
    const std::vector<RelayDatagram> pass{host({0x11, 0x22, 0x33}), host({0x44, 0x55})};
    EXPECT_EQ(pack_relay_batches(pass), (std::vector<Bytes>{{0x00, 0x03, 0x11, 0x22, 0x33, 0x00, 0x02, 0x44, 0x55}}));
}

TEST(RelayBatch, AHostPassStartsWithThePeerId) {
    const std::vector<RelayDatagram> pass{peer(kPeerA, {0x11, 0x22, 0x33}), peer(kPeerA, {0x44, 0x55})};
    EXPECT_EQ(pack_relay_batches(pass),
              (std::vector<Bytes>{{0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x03, 0x11, 0x22, 0x33, 0x00, 0x02, 0x44, 0x55}}));
}

TEST(RelayBatch, DatagramsAreRegroupedByRouteInOrderOfFirstAppearance) {
    // A2 joins A1 in the first batch although B1 came between them: order is kept within a route,
    // not across routes.
    const std::vector<RelayDatagram> pass{peer(kPeerA, {0xA1}), peer(kPeerB, {0xB1}), peer(kPeerA, {0xA2})};
    EXPECT_EQ(pack_relay_batches(pass), (std::vector<Bytes>{{0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0xA1, 0x00, 0x01, 0xA2},
                                                            {0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0xB1}}));
}

TEST(RelayBatch, TheLargestDatagramsThatFitFillOneBatch) {
    struct Case {
        const char* name;
        RelayDatagram datagram;
        std::size_t batch_size;  // 0: left out
    };
    // A host datagram costs 2 bytes on top of its contents, a peer datagram 4 + 2. So 65,534 + 2
    // and 65,530 + 6 both give exactly 65,536, and one byte more is too much.
    const std::vector<Case> cases = {
        {"host 65,534", host(Bytes(65534, 7)), 65536},
        {"host 65,535", host(Bytes(65535, 7)), 0},
        {"host 65,536", host(Bytes(65536, 7)), 0},
        {"peer 65,530", peer(kPeerA, Bytes(65530, 7)), 65536},
        {"peer 65,531", peer(kPeerA, Bytes(65531, 7)), 0},
    };
    for (const auto& c : cases) {
        const auto batches = pack_relay_batches(std::span(&c.datagram, 1));
        if (c.batch_size == 0) {
            EXPECT_TRUE(batches.empty()) << c.name;
        } else {
            ASSERT_EQ(batches.size(), 1u) << c.name;
            EXPECT_EQ(batches[0].size(), c.batch_size) << c.name;
        }
    }
}

TEST(RelayBatch, AFullBatchClosesAndTheNextStartsWithThePrefixAgain) {
    // The first datagram takes 4 + 2 + 40,000 = 40,006 bytes. The second needs 40,002 more, which
    // would pass 65,536, so it opens a new batch.
    const std::vector<RelayDatagram> pass{peer(kPeerA, Bytes(40000, 1)), peer(kPeerA, Bytes(40000, 2))};
    const auto batches = pack_relay_batches(pass);
    ASSERT_EQ(batches.size(), 2u);
    for (std::uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(batches[i].size(), 4u + 2u + 40000u);
        // 0x9C40 is 40,000, the length of the one datagram in the batch.
        EXPECT_EQ(Bytes(batches[i].begin(), batches[i].begin() + 6), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x9C, 0x40}));
        // The fill byte, 1 or 2, shows that the batches keep the order of the datagrams.
        EXPECT_EQ(batches[i].back(), i + 1);
    }
}

TEST(RelayBatch, APassOfOnlyOversizedDatagramsGivesNoBatch) {
    const std::vector<RelayDatagram> pass{host(Bytes(70000, 1)), peer(kPeerA, Bytes(65531, 1))};
    EXPECT_TRUE(pack_relay_batches(pass).empty());
    EXPECT_TRUE(pack_relay_batches({}).empty());
}

TEST(RelayBatch, FinishGivesTheFillingBatchOnlyWhenItHoldsADatagram) {
    RelayRouteBuilder empty(RelayRoute::peer(kPeerA));
    // A new builder for a peer route already has the prefix in its filling batch, so "holds a
    // datagram" means more than "is not empty".
    EXPECT_TRUE(finish_relay_batch(empty).empty());
    RelayRouteBuilder builder(RelayRoute::peer(kPeerA));
    builder.finished.push_back({0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x01});
    builder.filling.insert(builder.filling.end(), {0x00, 0x01, 0x02});
    EXPECT_EQ(finish_relay_batch(builder), (std::vector<Bytes>{{0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x01},
                                                               {0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x02}}));
}

TEST(RelayBatch, TheHostSplitsThePeerIdOffAMessage) {
    const Bytes message{0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x42};
    const auto split = split_host_relay_message(message);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, RelayRoute::peer(kPeerA));
    // The rest still carries its length bytes; only the peer id is taken off.
    EXPECT_EQ(Bytes(split->second.begin(), split->second.end()), (Bytes{0x00, 0x01, 0x42}));
    // Three bytes are too few for a peer id. Exactly four are a valid message with nothing after
    // the id.
    EXPECT_FALSE(split_host_relay_message(Bytes{0x0A, 0x0B, 0x0C}));
    EXPECT_TRUE(split_host_relay_message(Bytes{0x0A, 0x0B, 0x0C, 0x0D})->second.empty());
}

}  // namespace
}  // namespace corvane::link
