#pragma once

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace corvane::platform {

// The system's choice of route: which of the machine's addresses it sends from. Blocking (it
// asks the system's route tables); callers on an asynchronous runtime run it on the blocking
// pool. Tests hand the link a simulated one.
class LocalRoutes {
public:
    virtual ~LocalRoutes() = default;

    // The local IP address the system picks for sending to `target` from a UDP socket bound to
    // `bind`; none when there is no route, the system gives the unspecified address, or any step
    // fails. No datagram is sent.
    virtual std::optional<boost::asio::ip::address> route_local_ip(const boost::asio::ip::udp::endpoint& bind,
                                                                   const boost::asio::ip::udp::endpoint& target) = 0;
};

// The machine's own route tables.
LocalRoutes& system_local_routes();

}  // namespace corvane::platform
