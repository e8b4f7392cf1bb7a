#pragma once

#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include "corvane/platform/local_routes.hpp"

namespace corvane::link {

// Where the routes to the internet leave this machine: the source address of each family for a
// public DNS resolver. Only used to ask the system for a route; nothing is sent to them.
boost::asio::ip::udp::endpoint route_target_v4();
boost::asio::ip::udp::endpoint route_target_v6();

// The machine's addresses that the peer may reach the mux's socket at, one per family.
struct LocalAddressPair {
    std::optional<boost::asio::ip::address_v4> v4;
    std::optional<boost::asio::ip::address_v6> v6;

    friend bool operator==(const LocalAddressPair&, const LocalAddressPair&) = default;
};

// The source addresses the system routes to the internet with; an IPv6 one that is ::1 or
// link-local (fe80::/10) is left out, as no peer elsewhere could use it. Blocking.
LocalAddressPair local_addresses(platform::LocalRoutes& routes);

}  // namespace corvane::link
