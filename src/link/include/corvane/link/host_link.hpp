#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/host_config.hpp"
#include "corvane/link/host_event.hpp"
#include "corvane/link/link_status.hpp"

// The host end of the link as the host's run loop holds it: started once, its events drained from
// one receiver, steered through the handle.
namespace corvane::link {

class HostLinkState;

// The run loop's handle on the host link; cheap to copy.
class HostLink {
public:
    explicit HostLink(std::shared_ptr<HostLinkState> state) : state_(std::move(state)) {}

    // Opens a new pairing window (replacing any) and gives its pairing link text.
    std::string open_pairing() const;
    void close_pairing() const;
    // By device id text (64 hex digits, either case); anything else is ignored.
    void approve_pairing(std::string_view device_id) const;
    void deny_pairing(std::string_view device_id) const;

    LinkStatus link_status() const;
    // After "paired.json" changed: open sessions of devices no longer listed close with code 2.
    void set_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices) const;
    // On the system's suspend and resume notices.
    void set_host_asleep(bool asleep) const;
    // Once, when the host stops: sessions close with code 4 and the link's tasks end shortly
    // after. A second call does nothing.
    void shutdown_host() const;

    // The link's own state, for the link's tasks and tests.
    const std::shared_ptr<HostLinkState>& state() const { return state_; }

private:
    std::shared_ptr<HostLinkState> state_;
};

struct StartedHost {
    HostLink link;
    Receiver<HostEvent> events;
};

// Starts the host end of the link on `executor`: the identity, the service URL check, the UDP
// socket (none with force_relay) and its Mux, the queues and flags. The first Status event is
// already waiting on the returned receiver.
std::expected<StartedHost, ConnectError> start_host(const asio::any_io_executor& executor, HostConfig config);

// Starts what keeps a started host link running, on `runtime`: its QUIC endpoint on the link's
// Mux, candidate gathering, the service loop on the room socket and the accept loop, with the
// system's waits. Call once, right after start_host; everything ends when the host is shut down.
// Fails with the QUIC server configuration's error, or Invalid when the link's tasks were started
// before.
std::expected<void, ConnectError> start_host_tasks(Runtime& runtime, const HostLink& link);

}  // namespace corvane::link
