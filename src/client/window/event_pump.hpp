#pragma once

#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"

namespace corvane::client {

// Drains the AppEvent channel without waiting and applies every event to the window's state:
// screens, the start of a session, the host list, the session's end (reconnecting after an idle
// time-out) and, once the channel is empty, the newest decoded picture of this call.
void pump_app_events(App& app, platform::WindowHost& host);

// Writes the host list to hosts.json; a failure is logged and the list in memory stays.
void save_host_list(App& app);

// Writes the choices changed during the session into the current host's saved settings.
void remember_session_settings(App& app);

}  // namespace corvane::client
