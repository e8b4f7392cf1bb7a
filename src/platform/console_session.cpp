/*
 * Builds the environment changes that point a program at a console session's screen, and decides
 * whether a caller belongs to a session. A failed cookie copy does not fail the call: the error
 * travels in the result beside the other entries.
 */
#include "corvane/platform/console_session.hpp"

#include <fmt/format.h>

namespace corvane::platform {

ScreenEnvironment screen_environment(ConsoleSessions& sessions, std::string_view session,
                                     const std::optional<std::string>& display, const DesktopEnvironment& desktop) {
    ScreenEnvironment screen;
    screen.entries.push_back(fmt::format("XDG_SESSION_ID={}", session));
    if (display) {
        screen.entries.push_back("DISPLAY=" + *display);
    } else {
        screen.removed.emplace_back("DISPLAY");
    }
    // Listed in every case, so an inherited value is dropped even when no cookie is copied.
    screen.removed.emplace_back("XAUTHORITY");
    if (!desktop.cookie) return screen;
    if (auto copy = sessions.system_cookie(session, desktop)) {
        screen.entries.push_back("XAUTHORITY=" + copy->string());
        screen.cookie = std::move(*copy);
    } else {
        screen.no_cookie = std::move(copy.error());
    }
    return screen;
}

bool is_in_session(const SessionCaller& caller, std::string_view session, const std::optional<ConsoleSession>& console) {
    // A known session decides alone; the user is compared only when it is unknown.
    if (caller.session) return *caller.session == session;
    return console && console->id == session && console->user == caller.user;
}

}  // namespace corvane::platform
