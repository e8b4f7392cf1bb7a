#pragma once

#include <expected>
#include <functional>
#include <string>

#include "corvane/base/asio.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/client/connect_target.hpp"
#include "corvane/link/client_connect.hpp"
#include "corvane/link/connect_request.hpp"

namespace corvane::client {

// How the tasks reach the outside: the system's, or a test's.
struct ConnectionSteps {
    // One connection attempt at a saved host.
    std::function<asio::awaitable<link::ConnectResult>(ConnectTarget target, SecretBytes identity_secret,
                                                        std::string device_name, bool loopback, bool relay)>
        connect;
    // One pairing attempt with a pairing link's request: it waits while a person on the host
    // approves.
    std::function<asio::awaitable<link::ConnectResult>(link::ConnectRequest request)> pair;
    // Wake-on-LAN packets for the host: true when at least one left.
    std::function<bool(const protocol::WakeInfo& wake)> send_magic_packets;
    // Asks the signalling service to wake the host: true when it took the request, false when no
    // wake key listens (404).
    std::function<asio::awaitable<std::expected<bool, link::ConnectError>>(std::string service_url,
                                                                            std::string wake_token)>
        wake_request;
    std::function<asio::awaitable<void>(Clock::duration)> sleep;
};

// The system's steps on the window's link runtime.
ConnectionSteps system_connection_steps(Runtime& runtime);

}  // namespace corvane::client
