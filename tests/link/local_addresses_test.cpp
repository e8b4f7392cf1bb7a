/*
 * Drives local_addresses against a fake set of routes, so the results do not depend on the
 * machine's network. The fake plays two parts: it hands back the source address each test has set
 * per family, and it records the queries made to it. One test leaves the routes unset and reads
 * just that record, while the others set routes first and look at the returned pair.
 */
#include <gtest/gtest.h>

#include "paths/local_addresses.hpp"
#include "support/fake_local_routes.hpp"

namespace corvane::link {
namespace {

namespace ip = boost::asio::ip;

// A null text stands for a family without a route. Malformed text makes make_address throw, so a
// typo in the table fails the test rather than passing as "no route".
std::optional<ip::address> address(const char* text) {
    if (text == nullptr) return std::nullopt;
    return ip::make_address(text);
}

TEST(LocalAddresses, TakesTheRouteSourcesAndLeavesOutIpv6LoopbackAndLinkLocal) {
    struct Case {
        const char* what;
        const char* route_v4;
        const char* route_v6;
        const char* expected_v4;
        const char* expected_v6;
    };
    // The two edge rows differ in the tenth bit: febf still starts with the ten bits 1111111010 of
    // fe80::/10, while fec0 starts with 1111111011 and falls outside.
    const Case cases[] = {
        {"both families routed", "192.168.1.20", "2001:db8:5::20", "192.168.1.20", "2001:db8:5::20"},
        {"no IPv6 route", "10.0.0.7", nullptr, "10.0.0.7", nullptr},
        {"no route at all", nullptr, nullptr, nullptr, nullptr},
        {"IPv4 is taken as the system gives it", "127.0.0.1", nullptr, "127.0.0.1", nullptr},
        {"IPv6 loopback is left out", "10.0.0.7", "::1", "10.0.0.7", nullptr},
        {"IPv6 link-local is left out", "10.0.0.7", "fe80::1", "10.0.0.7", nullptr},
        {"the top of fe80::/10 is link-local too", nullptr, "febf::1", nullptr, nullptr},
        {"fec0::/10 is kept", nullptr, "fec0::1", nullptr, "fec0::1"},
        {"a unique-local address is kept", nullptr, "fd12::1", nullptr, "fd12::1"},
    };
    for (const auto& c : cases) {
        corvane::test::FakeLocalRoutes routes;
        routes.set(address(c.route_v4), address(c.route_v6));
        LocalAddressPair expected;
        if (c.expected_v4) expected.v4 = ip::make_address_v4(c.expected_v4);
        if (c.expected_v6) expected.v6 = ip::make_address_v6(c.expected_v6);
        EXPECT_EQ(local_addresses(routes), expected) << c.what;
    }
}

TEST(LocalAddresses, AsksForRoutesFromUnboundSocketsOfEachFamilyToPort53) {
    corvane::test::FakeLocalRoutes routes;
    local_addresses(routes);
    const auto queries = routes.queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].bind, ip::udp::endpoint(ip::address_v4::any(), 0));
    EXPECT_TRUE(queries[0].target.address().is_v4());
    EXPECT_EQ(queries[1].bind, ip::udp::endpoint(ip::address_v6::any(), 0));
    EXPECT_TRUE(queries[1].target.address().is_v6());
    for (const auto& q : queries) {
        EXPECT_EQ(q.target.port(), 53);
        EXPECT_FALSE(q.target.address().is_loopback());
        EXPECT_FALSE(q.target.address().is_unspecified());
    }
}

TEST(LocalAddresses, DropsTheScopeOfAnIpv6Route) {
    corvane::test::FakeLocalRoutes routes;
    auto scoped = ip::make_address_v6("fd00::5");
    // fd00::5 is neither loopback nor link-local, so it survives the filter and v6 can be
    // dereferenced below.
    scoped.scope_id(3);
    routes.set(std::nullopt, ip::address(scoped));
    EXPECT_EQ(local_addresses(routes).v6->scope_id(), 0u);
}

}  // namespace
}  // namespace corvane::link
