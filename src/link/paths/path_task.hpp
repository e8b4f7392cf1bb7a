#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <variant>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/signal.hpp"
#include "paths/gathering.hpp"
#include "paths/mux.hpp"
#include "paths/path_choice.hpp"
#include "paths/path_keys.hpp"
#include "corvane/link/path_kind.hpp"
#include "paths/path_message.hpp"

// The path task of one session: it runs the path choice over the mux, the candidate cell, the
// signalling service and the session's path cell.
namespace corvane::link {

inline constexpr std::size_t kProbeInboxCapacity = 256;

struct PathContext {
    // The peer's loopback addresses may be probed and used.
    bool allow_loopback = false;
    // No path work at all: the session stays on the relay.
    bool relay_only = false;
    std::shared_ptr<Mux> mux;
    std::shared_ptr<MuxConnection> connection;
    // The endpoint's candidate cell.
    WatchReceiver<CandidateList> candidates;
    // Sends one Signal to the peer through the signalling service.
    std::function<void(Signal)> send_signal;
    Receiver<PathMessage> inbox;
    // The session's path cell; this task is its only writer.
    WatchSender<PathKind> path_cell;
    PathKeys keys;
    // The round interval inside comes from the endpoint's settings (15 s when it has none).
    PathTimes times;
};

// Runs until the `end` cell turns true or loses its writer, or the inbox closes.
asio::awaitable<void> path_task(PathContext context, WatchReceiver<bool> end);

}  // namespace corvane::link
