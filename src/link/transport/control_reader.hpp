#pragma once

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "transport/link_connection.hpp"
#include "transport/session_setup.hpp"

namespace corvane::link {

// Reads the control stream's messages (a 4-byte big-endian length, then the bytes) and delivers
// each as a Control event, waiting for room in the event queue, so that a slow event user slows
// the peer down through flow control instead of losing messages. A length above 1 MiB stops the
// stream with code 1 (and a warning); the end or failure of the stream ends the task quietly, and
// so does the end of the event queue.
asio::awaitable<void> control_reader(RecvStream control, Sender<LinkEvent> events);

}  // namespace corvane::link
