/*
 * Finds the machine's outgoing address in each family by asking which source address the system
 * would pick towards a public target. The families are independent: without an IPv6 route the IPv4
 * address is still returned.
 */
#include "paths/local_addresses.hpp"

namespace corvane::link {

namespace ip = boost::asio::ip;

ip::udp::endpoint route_target_v4() { return {ip::make_address_v4("1.1.1.1"), 53}; }

ip::udp::endpoint route_target_v6() { return {ip::make_address_v6("2606:4700:4700::1111"), 53}; }

LocalAddressPair local_addresses(platform::LocalRoutes& routes) {
    LocalAddressPair pair;
    const auto v4 = routes.route_local_ip({ip::address_v4::any(), 0}, route_target_v4());
    // The family is checked first because to_v4 throws for an IPv6 address.
    if (v4 && v4->is_v4()) pair.v4 = v4->to_v4();
    const auto v6 = routes.route_local_ip({ip::address_v6::any(), 0}, route_target_v6());
    if (v6 && v6->is_v6() && !v6->is_loopback() && !v6->to_v6().is_link_local()) {
        // A scope belongs to one machine's interfaces; the candidate carries none.
        pair.v6 = ip::address_v6(v6->to_v6().to_bytes());
    }
    return pair;
}

}  // namespace corvane::link
