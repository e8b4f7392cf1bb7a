#pragma once

#include <memory>
#include <string_view>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/set_once.hpp"
#include "transport/link_connection.hpp"
#include "transport/session_setup.hpp"

namespace corvane::link {

// The session's end reason when the peer announced a control message over 1 MiB.
inline constexpr std::string_view kControlTooLarge = "message_too_large";

// Reads the control stream's messages (a 4-byte big-endian length, then the bytes) and delivers
// each as a Control event, waiting for room in the event queue, so that a slow event user slows
// the peer down through flow control instead of losing messages. A length above 1 MiB stops the
// stream with code 1 (and a warning) and ends the session: with its control stream gone neither
// end would hear the other again, not even its goodbye. The connection closes with code 1 (the
// peer's end reads "error"), and this end's reason is kControlTooLarge, set in `end_reason`. The
// end or failure of the stream ends the task quietly, and so does the end of the event queue.
asio::awaitable<void> control_reader(RecvStream control, Sender<LinkEvent> events,
                                     std::shared_ptr<LinkConnection> connection, SetOnce<std::string_view> end_reason);

}  // namespace corvane::link
