#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The session that shows on the PC's own screen. Windows: the active console session. Linux:
// the active session of logind's first seat ("seat0"), as logind keeps it in
// <system root>/run/systemd/seats and .../sessions.
namespace corvane::platform {

struct ConsoleSession {
    std::string id{};
    // Who is signed in to it; none while a sign-in or lock screen shows instead of a user's
    // desktop.
    std::optional<std::uint32_t> user{};
    // Linux: the X display the session shows (its DISPLAY), when it has one.
    std::optional<std::string> display{};

    friend bool operator==(const ConsoleSession&, const ConsoleSession&) = default;
};

// None when nothing shows on the screen: no seat with a screen, or no session active on it.
std::optional<ConsoleSession> console_session();

}  // namespace corvane::platform
