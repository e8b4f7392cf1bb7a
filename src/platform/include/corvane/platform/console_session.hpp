#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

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

// The facts of one session by its id, as console_session gives them for the active one; none
// when the system does not know that session.
std::optional<ConsoleSession> session_by_id(std::string_view id);

// What a user's token says of its rights: Windows splits an administrator's sign-in into a full
// token and a limited one linked to it. A Linux user's desktop never holds root's rights, so
// its token is always a default one.
enum class TokenElevation { Default, Full, Limited };

// The user signed in to a session, as the service starts that user's programs: Windows' user
// token with the authentication id of its logon session; on Linux the user and logind's
// session.
struct UserToken {
    std::uint32_t user = 0;
    // The sign-in: new at every sign-in, also of the same user. Linux: logind's session id.
    std::string sign_in{};
    // Linux: the session's X display, when it has one.
    std::optional<std::string> display{};

    friend bool operator==(const UserToken&, const UserToken&) = default;
};

// The sessions of the PC's own screen as the service follows them.
class ConsoleSessions {
public:
    virtual ~ConsoleSessions() = default;
    // The session attached to the screen; none when no session is (Windows' 0xFFFFFFFF).
    virtual std::optional<std::string> console_session() = 0;
    // The token of the user signed in to the session; none when nobody is (a sign-in screen) or
    // it cannot be read.
    virtual std::optional<UserToken> session_user_token(std::string_view session) = 0;
    // The display a program started into the session shows on (none for a session without
    // one); the system's error when the session is not known.
    virtual Result<std::optional<std::string>> session_display(std::string_view session) = 0;
    // The system's error when the kind cannot be read.
    virtual Result<TokenElevation> token_elevation(const UserToken& token) = 0;
    // The limited token linked to a full one; the system's error when there is none.
    virtual Result<UserToken> linked_token(const UserToken& token) = 0;
};

// The system's: logind's seat0 and its sessions (see console_session).
ConsoleSessions& system_console_sessions();

}  // namespace corvane::platform
