#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"

namespace corvane::client {

// Drains the AppEvent channel without waiting and applies every event to the window's state:
// screens, the start of a session, the host list, the session's end (reconnecting after an idle
// time-out) and, once the channel is empty, the newest decoded picture of this call.
void pump_app_events(App& app, platform::WindowHost& host);

// Sets the window's title back to "Corvane", after a session named its host there.
void show_plain_title(App& app, platform::WindowHost& host);

// The end of a session as the host list's notice says it: the user's own end as such, the host's
// goodbye with its reason, else the link's reason word in words.
std::string session_end_text(bool ended_here, const std::optional<std::string>& host_goodbye, std::string_view reason);

// Writes the host list to hosts.json; a failure is logged and the list in memory stays.
void save_host_list(App& app);

// Removes the host from the list once the list without it is saved; a list that could not be
// saved stays as it stands, and the host list's notice says so.
void forget_saved_host(App& app, std::string_view host_id);

// Writes the choices changed during the session into the current host's saved settings.
void remember_session_settings(App& app);

}  // namespace corvane::client
