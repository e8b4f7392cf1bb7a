#pragma once

#include <boost/asio/ip/address.hpp>

namespace corvane::signal {

// The address that a client's limits count against. An IPv4 address is itself (a household or an
// office behind one NAT is one client); an IPv6 address counts by its /64 prefix, since every
// device of a network picks addresses inside its /64 at will, as many as it likes; an IPv4
// address mapped into IPv6 counts as the IPv4 address.
boost::asio::ip::address client_address(const boost::asio::ip::address& address);

}  // namespace corvane::signal
