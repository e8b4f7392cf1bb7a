/*
 * Checks how socket addresses are built, converted, printed, compared and hashed. Addresses made
 * from raw bytes serve as the expected values for placeholders and for endpoints converted from
 * and to Boost.Asio.
 */
#include "paths/socket_address.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

namespace ip = boost::asio::ip;

// The number fills the last eight of the sixteen bytes and the port is 1. kMuxLocalAddress has the
// form of number 0, so it differs from a placeholder with any other number.
TEST(SocketAddress, PlaceholdersHoldTheirNumberBigEndianBehindByteZero) {
    EXPECT_EQ(kMuxLocalAddress, SocketAddress::v6({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1));
    EXPECT_EQ(placeholder_address(1), SocketAddress::v6({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 1));
    // Eight different bytes show a wrong byte order, which a small number such as 1 could partly
    // hide.
    EXPECT_EQ(placeholder_address(0x0102030405060708),
              SocketAddress::v6({0x01, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 1));
    EXPECT_EQ(kMuxLocalAddress.to_string(), "[100::]:1");
    EXPECT_EQ(placeholder_address(1).to_string(), "[100::1]:1");
}

TEST(SocketAddress, IPv4MappedSourcesBecomePlainIPv4AndGoOutMappedAgain) {
    const ip::udp::endpoint mapped(ip::make_address("::ffff:192.0.2.7"), 4000);
    const SocketAddress address = SocketAddress::from_endpoint(mapped);
    EXPECT_TRUE(address.is_v4());
    EXPECT_EQ(address, SocketAddress::v4({192, 0, 2, 7}, 4000));
    EXPECT_EQ(address.to_string(), "192.0.2.7:4000");
    // Going out, the IPv4 address is mapped into IPv6 again, the form an IPv6 socket needs to
    // reach an IPv4 peer.
    EXPECT_EQ(address.to_dual_stack_endpoint(), mapped);
    const ip::udp::endpoint v6(ip::make_address("2001:db8::5"), 9);
    EXPECT_EQ(SocketAddress::from_endpoint(v6).to_dual_stack_endpoint(), v6);
}

TEST(SocketAddress, EqualityAndHashingCoverEveryPart) {
    const std::array<std::uint8_t, 16> ip{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Each entry differs from the first in one part: port, third argument, fourth argument, or the
    // address. The last two hold the same IPv4 address, plain and mapped; v6() keeps the mapped
    // form as it is, so they stay unequal.
    const std::vector<SocketAddress> distinct = {
        SocketAddress::v6(ip, 5), SocketAddress::v6(ip, 6), SocketAddress::v6(ip, 5, 1),
        SocketAddress::v6(ip, 5, 0, 2), SocketAddress::v4({254, 128, 0, 0}, 5),
        SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 254, 128, 0, 0}, 5)};
    std::unordered_set<SocketAddress> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    EXPECT_EQ(SocketAddress::v6(ip, 5, 0, 2).to_string(), "[fe80::1%2]:5");
    // A newly built equal address must be found, which needs an equal hash as well as equality.
    EXPECT_TRUE(set.contains(SocketAddress::v6(ip, 5, 1)));
}

}  // namespace
}  // namespace corvane::link
