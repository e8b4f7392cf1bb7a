/*
 * Lets the window code work on a host session through an interface. The adapter's methods forward
 * to the session's services and output, or touch its state under its mutex. The free functions
 * that need the session itself wrap it in such an adapter and call the overload of the same name
 * that takes the interface, so the session must already be owned by a shared_ptr.
 */
#include "session/session_windows.hpp"

#include "session/host_session.hpp"
#include "session/session_output.hpp"
#include "session/window_requests.hpp"
#include "session/window_work.hpp"

namespace corvane::host {

SessionWindows::SessionWindows(std::shared_ptr<HostSession> session) : session_(std::move(session)) {}

const WindowServices& SessionWindows::window_services() const { return session_->services->windows; }

void SessionWindows::queue_control_message(protocol::ControlMessage message) {
    host::queue_control_message(*session_, message);
}

SessionDisplays SessionWindows::displays() {
    // One lock covers both reads, so the list and the chosen id belong to the same moment.
    const std::lock_guard lock(session_->mutex);
    return SessionDisplays{
        .display_list = session_->state.displays,
        .chosen_id = session_->state.current_display.id,
    };
}

void SessionWindows::switch_display(std::uint32_t id, bool center, std::string_view reason) {
    session_->services->handlers.switch_display(*session_, id, center, reason);
}

void SessionWindows::send_display_list(bool always) { session_->services->handlers.send_display_list(*session_, always); }

bool SessionWindows::ending() const {
    const std::lock_guard lock(session_->mutex);
    return session_->state.ended;
}

void SessionWindows::add_preview_bytes(std::uint64_t bytes) {
    const std::lock_guard lock(session_->mutex);
    session_->state.preview_bytes += bytes;
}

// The session's window work goes through its window view.

void send_window_list(HostSession& session) {
    SessionWindows windows(session.shared_from_this());
    send_window_list(static_cast<WindowSession&>(windows));
}

void select_window(HostSession& session, std::uint64_t window) {
    SessionWindows windows(session.shared_from_this());
    select_window(static_cast<WindowSession&>(windows), window);
}

void refresh_window_list_soon(HostSession& session) {
    // Without a runtime (a record made for a test) there is nothing to wait on.
    if (session.runtime == nullptr) return;
    // Shared, not local like the view in the functions above: the refresh can outlast this call,
    // and the view holds the session for it.
    refresh_window_list_soon(*session.runtime, std::make_shared<SessionWindows>(session.shared_from_this()));
}

void window_action_task(std::shared_ptr<HostSession> session, std::uint64_t window, protocol::WindowActionKind action) {
    SessionWindows windows(std::move(session));
    window_action_task(static_cast<WindowSession&>(windows), window, action);
}

protocol::WindowPreview window_preview_work(HostSession& session, const protocol::WindowPreviewRequest& request) {
    // Needs only the services, so it makes no view and takes no share; the caller keeps the
    // session alive meanwhile.
    return window_preview_work(session.services->windows, request.id, request.max_edge);
}

}  // namespace corvane::host
