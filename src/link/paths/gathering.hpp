#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "corvane/base/runtime.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/platform/local_routes.hpp"
#include "paths/mux.hpp"
#include "paths/socket_address.hpp"
#include "paths/stun_query.hpp"

// Candidate gathering: the addresses under which the peer might reach the mux's socket, kept
// current in a watch cell that every path task of the endpoint reads. In order: 127.0.0.1 (when
// loopback is allowed), the local IPv4 and IPv6 addresses, then what STUN servers report; at
// most 12, without duplicates.
namespace corvane::link {

using CandidateList = std::vector<SocketAddress>;

struct GatherTimes {
    // Between looks at the local addresses.
    Clock::duration pass = std::chrono::seconds(5);
    // A list is rebuilt at least this often, even when nothing seems to have changed.
    Clock::duration refresh = std::chrono::seconds(120);
};

struct GatherOptions {
    StunServers servers{};
    StunTimes stun{};
    GatherTimes times{};
    // The system's route tables when none is given. Shared with the gathering task, which may
    // still be asking them after whoever started it has gone.
    std::shared_ptr<platform::LocalRoutes> routes{};
};

// Starts the gathering task of `mux` on `runtime` and gives a reader of its candidate cell, which
// starts empty. The task ends when the `stop` cell changes or loses its writer, or the mux its
// socket; the cell then keeps its last list and reports its writer gone. A mux without a socket
// (relay only) gets no task: the cell stays empty and is closed at once.
WatchReceiver<CandidateList> start_gathering(Runtime& runtime, std::shared_ptr<Mux> mux, bool include_loopback,
                                             WatchReceiver<bool> stop, GatherOptions options = {});

}  // namespace corvane::link
