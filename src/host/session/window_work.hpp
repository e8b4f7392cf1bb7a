#pragma once

#include <cstdint>
#include <memory>

#include "corvane/protocol/window_bodies.hpp"

// The session's window work: lists, selections, actions and pictures of the host's windows.
// Each blocks; the control loop runs the first two in blocking sections and hands actions and
// pictures to the runtime's blocking threads.
namespace corvane::host {

struct HostSession;

// Queues `windows`.
void send_window_list(HostSession& session);
// Brings the window to the front and follows it.
void select_window(HostSession& session, std::uint64_t window);
// Sends the window list again a little later.
void refresh_window_list_soon(HostSession& session);
// Minimises or closes the window, then sends a fresh list.
void window_action_task(std::shared_ptr<HostSession> session, std::uint64_t window,
                        protocol::WindowActionKind action);
// One window's picture for `windowPreview`.
protocol::WindowPreview window_preview_work(HostSession& session, const protocol::WindowPreviewRequest& request);

}  // namespace corvane::host
