#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/link/connect_error.hpp"
#include "signalling/service_socket.hpp"

namespace corvane::link {

// Asks the signalling service to tell the wake keys listening for a host to wake it, with the
// host's wake token (64 hex digits) as proof. True: the service took the request and told them;
// false: no wake key listens for this host (404). Any other outcome, and bad input, is a
// ConnectError. One attempt under the service socket's deadline; nothing is sent on the socket.
boost::asio::awaitable<std::expected<bool, ConnectError>> wake_request(
    std::string service_url, std::string wake_token,
    Clock::duration bound = kServiceConnectBound);

}  // namespace corvane::link
