/*
 * Runs a table of textual addresses through client_address and compares the parsed results: an
 * IPv4 address is counted whole, an IPv6 address by its first 64 bits, and an IPv4-mapped one as
 * plain IPv4.
 */
#include "client_address.hpp"

#include <gtest/gtest.h>

namespace corvane::signal {
namespace {

TEST(ClientAddress, CountsIpv4ByItselfAndIpv6ByItsSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.2", "127.0.0.2"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::1", "::"},
    };
    for (const auto& [seen, counted] : cases) {
        EXPECT_EQ(client_address(boost::asio::ip::make_address(seen)), boost::asio::ip::make_address(counted)) << seen;
    }
}

}  // namespace
}  // namespace corvane::signal
