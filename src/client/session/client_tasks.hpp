#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/client/client_event.hpp"
#include "corvane/client/client_session.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/link_session.hpp"
#include "session/session_link.hpp"

// The tasks of a session.
namespace corvane::client {

// Writes the queued control messages in order; ends when the queue ends or a write fails, and
// ends the session when a message is over the size limit.
asio::awaitable<void> write_control(Receiver<link::Bytes> queue, std::shared_ptr<SessionLink> link);

// Pings the host: five times a quarter second apart from the start, then every 2 s.
asio::awaitable<void> run_clock(std::shared_ptr<ClientSession> session);

// Repeats controller states while the host takes controllers.
asio::awaitable<void> run_controllers(std::shared_ptr<ClientSession> session, WatchReceiver<std::uint64_t> changed);

// Sends each keyframe request that came inside the request interval once the interval is over,
// unless a keyframe came first.
asio::awaitable<void> send_deferred_keyframe_requests(std::shared_ptr<ClientSession> session,
                                                      WatchReceiver<std::uint64_t> deferred);

// Turns each link event into at most one client event until the link ends, then stops the
// other tasks.
asio::awaitable<void> receive_loop(Receiver<link::LinkEvent> link_events, std::shared_ptr<ClientSession> session,
                                   Sender<ClientEvent> events, std::vector<TaskHandle> others);

// One link event: the session's receiving state changes, and the window's event, if any.
std::optional<ClientEvent> handle_link_event(ClientSession& session, link::LinkEvent event);

}  // namespace corvane::client
