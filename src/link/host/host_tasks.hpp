#pragma once

#include <expected>

#include "corvane/base/runtime.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/host_link.hpp"
#include "host/host_accept.hpp"
#include "host/host_link_state.hpp"
#include "host/host_service.hpp"
#include "paths/gathering.hpp"

namespace corvane::link {

struct HostTaskOptions {
    ServiceOptions service;
    AcceptOptions accept;
    GatherOptions gathering;
};

// start_host_tasks (corvane/link/host_link.hpp) with waits and gathering of the caller's (tests,
// benchmarks); the STUN servers are the options' own, not the configuration's.
std::expected<void, ConnectError> start_host_tasks(Runtime& runtime, const HostLink& link, HostTaskOptions options);

}  // namespace corvane::link
