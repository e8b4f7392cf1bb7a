#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/link/link_session.hpp"
#include "session/host_session.hpp"

namespace corvane::host {

// The longest control message either side sends, in bytes.
inline constexpr std::size_t kMaxControlMessage = 1'048'576;

// The session's one writer of its control stream: takes the outgoing queue's items in order and
// writes each message as its 4-byte big-endian length and its bytes in one write under the
// stream's send lock. A message over the limit is not sent (logged once per kind); a failed write
// is dropped, since the link's end reaches the control loop anyway. The close marker closes the
// connection with code 0 `close_delay` after it was taken, so the `bye` before it goes out first.
// When the queue overflows (the client reads nothing), whatever waits is dropped, a `bye` saying
// so is tried for `close_delay` and the connection closed. Ends when every sending end of the
// queue is gone.
asio::awaitable<void> session_control_writer(Receiver<ControlQueueItem> queue, std::shared_ptr<link::LinkSession> link,
                                             std::chrono::milliseconds close_delay,
                                             std::shared_ptr<ControlQueueLoad> load);

}  // namespace corvane::host
