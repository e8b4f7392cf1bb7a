#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/base/timer.hpp"
#include "corvane/link/connect_error.hpp"

namespace corvane::link {

// Asks the signalling service to tell the wake keys listening for a host to wake it, with the
// host's wake token (64 hex digits) as proof. True: the service took the request and told them;
// false: no wake key listens for this host (404). Any other outcome, and bad input, is a
// ConnectError. One attempt under the service socket's deadline (10 s); nothing is sent on the
// socket. Runs on the caller's runtime.
boost::asio::awaitable<std::expected<bool, ConnectError>> wake_request(std::string service_url, std::string wake_token);

// The same under a deadline of the caller's (tests ask for less).
boost::asio::awaitable<std::expected<bool, ConnectError>> wake_request(std::string service_url, std::string wake_token,
                                                                       Clock::duration bound);

}  // namespace corvane::link
