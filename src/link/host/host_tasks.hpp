#pragma once

#include <expected>

#include "corvane/base/runtime.hpp"
#include "corvane/link/connect_error.hpp"
#include "host/host_accept.hpp"
#include "host/host_link.hpp"
#include "host/host_service.hpp"
#include "paths/gathering.hpp"

namespace corvane::link {

struct HostTaskOptions {
    ServiceOptions service;
    AcceptOptions accept;
    GatherOptions gathering;
};

// Starts what keeps a started host link running, on `runtime`: its QUIC endpoint on the link's
// Mux, candidate gathering, the service loop on the room socket and the accept loop. Call once,
// right after start_host; everything ends when the host is shut down. Fails with the QUIC server
// configuration's error, or Invalid when the link's tasks were started before.
std::expected<void, ConnectError> start_host_tasks(Runtime& runtime, const HostLink& link,
                                                   HostTaskOptions options = {});

}  // namespace corvane::link
