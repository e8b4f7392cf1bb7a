#pragma once

// What the link asks of the system for its UDP socket beyond what Asio offers.

#include <boost/asio/ip/udp.hpp>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// Keeps the socket out of child processes the program starts.
Status make_non_inheritable(boost::asio::ip::udp::socket& socket);

// Stops the system from reporting an ICMP port-unreachable answer to an earlier send as an
// error of a later receive. Best effort: failures are ignored.
void disable_udp_connection_reset(boost::asio::ip::udp::socket& socket);

}  // namespace corvane::platform
