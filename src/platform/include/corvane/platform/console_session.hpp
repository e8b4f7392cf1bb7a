#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The session this process belongs to: the one its starter placed it in (Windows: its token's
// session id; Linux: XDG_SESSION_ID, as logind names it to a session's programs and the service
// to the host it starts for the PC's screen), else its own login session (see login_session);
// none when neither names one.
std::optional<std::string> own_session();

// Someone who asks, as the system knows them (never as they say): their user, and the login
// session the system keeps for their process, none where it keeps none.
struct SessionCaller {
    std::uint32_t user = 0;
    std::optional<std::string> session{};
};

// Whether the caller is in the session: its login session is that one; or, where the system
// keeps none for the caller, it runs as the user signed in to that session while that session
// is the one at the PC's screen (`console`).
bool is_in_session(const SessionCaller& caller, std::string_view session, const std::optional<ConsoleSession>& console);

// What a desktop session keeps in its programs' environment beside DISPLAY, which a program
// started into it from outside needs as much as its own do. Windows hands a user's programs
// the environment of the user's token; a Linux desktop's settings live only in its programs'
// environments: the X server's cookie file (XAUTHORITY, without which a display that a display
// manager started refuses every client), the session bus (DBUS_SESSION_BUS_ADDRESS), the
// language (LANG, LC_*) and the session's XDG_* values.
struct DesktopEnvironment {
    // The session's user, whose files these are.
    std::uint32_t user = 0;
    // The process of the session they were read from, when one had DISPLAY set.
    std::optional<std::uint32_t> process{};
    // NAME=value, of the variables above only.
    std::vector<std::string> entries{};
    // The X cookie file: that process's XAUTHORITY, else the display manager's usual file for
    // the user (then also XAUTHORITY in `entries`); none when neither names one.
    std::optional<std::filesystem::path> cookie{};
    bool cookie_from_process = false;

    friend bool operator==(const DesktopEnvironment&, const DesktopEnvironment&) = default;
};

// The desktop environment of a session by its id (Linux: read from /proc/<pid>/environ of the
// session's leader, else of another process of the session that runs as its user); empty
// when the system does not know the session.
DesktopEnvironment desktop_environment(std::string_view session);

// The environment with the desktop's entries added, where it does not set the variable itself.
std::vector<std::string> with_desktop_entries(std::vector<std::string> environment, const DesktopEnvironment& desktop);

// A copy of the session user's cookie file that only the system account can read, for a
// program of the system account to reach the session's display: the user's own file stays
// the user's to change, and is read once, here, as a plain file of that user (or of root).
// Fails with the reason.
Result<std::filesystem::path> system_copy_of_cookie(std::string_view session, const DesktopEnvironment& desktop);

// Removes the system account's copy of the session's cookie, once nothing shows that session's
// screen with it any more; a copy that is not there is no error.
void remove_system_copy_of_cookie(std::string_view session);

// Removes every copy of a session's cookie that system_copy_of_cookie made, with their folder:
// nothing of a desktop's cookie stays once the program is removed.
void remove_system_cookie_copies();

// What a program of the system account that shows a session's screen finds in its environment,
// as the service starts its host there: XDG_SESSION_ID, the session, which the program belongs to
// as it shows it (see own_session); DISPLAY, the session's display (removed for a session without
// one); and XAUTHORITY, the system account's copy of the session's cookie (removed without one:
// whatever the starter's own names is no cookie of that display).
struct ScreenEnvironment {
    std::vector<std::string> entries{};  // NAME=value
    std::vector<std::string> removed{};  // NAME
    // The copy of the cookie that was made, or why none could be.
    std::optional<std::filesystem::path> cookie{};
    std::optional<Error> no_cookie{};
};

class ConsoleSessions;

// The environment for the session's screen, given its display and its desktop environment
// (the copy of its cookie is made on the way).
ScreenEnvironment screen_environment(ConsoleSessions& sessions, std::string_view session,
                                     const std::optional<std::string>& display, const DesktopEnvironment& desktop);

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
    // The session's desktop environment (see desktop_environment).
    virtual DesktopEnvironment session_environment(std::string_view session) = 0;
    // The system account's copy of the session's cookie (see system_copy_of_cookie).
    virtual Result<std::filesystem::path> system_cookie(std::string_view session, const DesktopEnvironment& desktop) = 0;
    // Removes that copy (see remove_system_copy_of_cookie).
    virtual void remove_system_cookie(std::string_view session) = 0;
};

// The system's: logind's seat0 and its sessions (see console_session).
ConsoleSessions& system_console_sessions();

}  // namespace corvane::platform
