#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/task.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/protocol/control_message.hpp"
#include "session/host_session.hpp"

// The session's control loop: everything the client sends arrives here in order and is handled
// one event at a time; when the link ends the loop takes the session down.
namespace corvane::host {

// Runs `job` where it may block: on the runtime's blocking threads while the loop waits for it,
// in place when the session has no runtime.
asio::awaitable<void> in_blocking_section(HostSession& session, std::move_only_function<void()> job);

// The display previews a `displayPreviews` message asks for: none when disabled, else the width
// held within 64..640 (320 when absent) and the interval within 500..10,000 ms (1,000 when
// absent).
std::optional<PreviewSettings> preview_settings_from(const protocol::DisplayPreviewRequest& request);

// One control message's envelope: decoded and handled, refused or logged as undecodable.
asio::awaitable<void> handle_control_bytes(HostSession& session, std::span<const std::uint8_t> bytes);
// One decoded control message.
asio::awaitable<void> dispatch_control(HostSession& session, protocol::ControlMessage message);

// The task body: receives the link's events until the link ends, then runs the end sequence
// (aborting `tasks`, the session's eight other tasks).
asio::awaitable<void> session_control_loop(Receiver<link::LinkEvent> events, std::shared_ptr<HostSession> session,
                                           std::vector<TaskHandle> tasks, SessionSlotHandles slot);

// The end sequence: ended, the pipeline stopped and joined, the tasks aborted, pads unplugged,
// the window-sized display switched off, the stream, sound and microphone dropped, held input
// released, the counts lowered, the run loop's slot emptied, the privacy lock settled.
asio::awaitable<void> end_host_session(std::shared_ptr<HostSession> session, std::vector<TaskHandle>& tasks,
                                       const SessionSlotHandles& slot);

}  // namespace corvane::host
