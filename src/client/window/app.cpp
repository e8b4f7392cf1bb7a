/*
 * Looks up the session and host the window is working with, and ends the shown session from this
 * side.
 */
#include "window/app.hpp"

namespace corvane::client {

SessionView* session_view(App& app) {
    auto* session = std::get_if<screen::Session>(&app.screen);
    return session ? session->view.get() : nullptr;
}

HostEntry* current_host(App& app) {
    if (!app.current_host_id) return nullptr;
    for (auto& entry : app.hosts) {
        // The pointer leads into the list itself, so do not keep it across changes to the list.
        if (entry.host_id == *app.current_host_id) return &entry;
    }
    return nullptr;
}

std::optional<std::string> current_host_name(App& app) {
    const HostEntry* entry = current_host(app);
    if (!entry) return std::nullopt;
    return std::string(display_name(*entry));
}

void say_goodbye(App& app) {
    SessionView* view = session_view(app);
    // The mark set below makes a second call do nothing.
    if (!view || view->ended) return;
    view->client_session->end_session();
    view->ended = true;
    *app.goodbye_sent = true;
}

}  // namespace corvane::client
