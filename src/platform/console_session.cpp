#include "corvane/platform/console_session.hpp"

namespace corvane::platform {

ScreenEnvironment screen_environment(ConsoleSessions& sessions, std::string_view session,
                                     const std::optional<std::string>& display, const DesktopEnvironment& desktop) {
    ScreenEnvironment screen;
    if (display) {
        screen.entries.push_back("DISPLAY=" + *display);
    } else {
        screen.removed.emplace_back("DISPLAY");
    }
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

}  // namespace corvane::platform
