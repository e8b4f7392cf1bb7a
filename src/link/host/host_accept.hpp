#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/base/asio.hpp"
#include "corvane/base/error.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/connect_error.hpp"
#include "paths/gathering.hpp"
#include "transport/link_connection.hpp"
#include "transport/session_open.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_endpoint.hpp"

// The host's accept path: an admitted device's QUIC connection, arriving under its placeholder
// address, becomes a link session handed to the run loop.
namespace corvane::link {

struct AdmissionEntry;
class HostLinkState;

struct AcceptTimes {
    // From the start of an accepted connection to the end of its handshake.
    Clock::duration handshake = std::chrono::seconds(15);
    // From the device-key check to the control stream's opening byte.
    Clock::duration control_stream = std::chrono::seconds(15);
    // Between the end of a session and the removal of its Mux entry.
    Clock::duration mux_release = std::chrono::seconds(1);
};

struct AcceptOptions {
    AcceptTimes times;
    // For tests: the server configuration of an admitted device's connection, in place of one
    // pinned to the device's key.
    std::function<std::expected<std::shared_ptr<const QuicConfig>, ConnectError>(const AdmissionEntry&)>
        server_config_for_test;
    // For tests: the path keys' export fails.
    bool fail_key_export_for_test = false;
};

// Takes the endpoint's incoming connections: one from an admitted device's placeholder address
// that no other attempt holds is accepted with a configuration pinned to that device and handed
// to an accept_session task of its own; every other one is ignored. Ends when the endpoint is
// closed. `candidates` is the host's candidate cell, for the sessions' path tasks.
asio::awaitable<void> accept_loop(std::shared_ptr<HostLinkState> state, std::shared_ptr<QuicEndpoint> endpoint,
                                  WatchReceiver<CandidateList> candidates, AcceptOptions options = {});

}  // namespace corvane::link
