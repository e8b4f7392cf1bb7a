#include "corvane/platform/console_session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/accounts.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/owned_descriptor.hpp"
#include "linux/session_facts.hpp"
#include "linux/user_account.hpp"

namespace corvane::platform {

namespace {

using Entries = std::map<std::string, std::string, std::less<>>;

// logind's state files: one KEY=value a line, comment lines begin with "#".
std::optional<Entries> read_entries(const std::filesystem::path& path) {
    auto text = read_file_if_present(path);
    if (!text || !*text) return std::nullopt;
    Entries entries;
    std::string_view rest = **text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto equals = line.find('=');
        if (line.starts_with('#') || equals == std::string_view::npos) continue;
        entries.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return entries;
}

std::optional<std::string_view> entry(const Entries& entries, std::string_view key) {
    const auto found = entries.find(key);
    if (found == entries.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

std::optional<std::uint32_t> parse_user(std::string_view text) {
    std::uint32_t user = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), user);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return user;
}

std::optional<std::filesystem::path> logind_folder() {
    const auto root = system_root();
    if (!root) return std::nullopt;
    return *root / "run" / "systemd";
}

ConsoleSession session_facts(std::string_view id, const Entries& facts) {
    ConsoleSession session{.id = std::string(id)};
    // Only a user's own desktop counts as someone signed in; greeters and lock screens run as
    // users of their own.
    if (entry(facts, "CLASS") == "user") {
        if (const auto user = entry(facts, "UID")) session.user = parse_user(*user);
    }
    if (const auto display = entry(facts, "DISPLAY")) session.display = std::string(*display);
    return session;
}

// Bounds on what a session's processes can make this process read: a whole environment is a few
// KiB, a process list a few hundred entries.
constexpr std::size_t kEnvironmentBytes = 256 * 1024;
constexpr std::size_t kValueBytes = 4096;
constexpr std::size_t kDesktopEntries = 64;
constexpr std::size_t kProcessesLooked = 65536;
constexpr std::size_t kCookieBytes = 64 * 1024;

bool desktop_variable(std::string_view name) {
    return name == "XAUTHORITY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "LANG" || name.starts_with("LC_") ||
           name.starts_with("XDG_");
}

// A process of the session's user, by its open /proc/<pid> folder: the folder stays bound to
// that process whatever reuses its id, and its owner is the process's user.
struct SessionProcess {
    std::uint32_t pid = 0;
    OwnedDescriptor folder;
};

std::optional<SessionProcess> open_process(std::uint32_t pid, std::uint32_t user) {
    OwnedDescriptor folder(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat facts {};
    if (folder.get() == -1 || ::fstat(folder.get(), &facts) == -1 || facts.st_uid != user) return std::nullopt;
    return SessionProcess{pid, std::move(folder)};
}

// The session's processes of its user: its leader first, then the others in /proc whose login
// session it is, by the rule the control pipe reads its callers' by (so never a group of the
// user's own service manager that is merely named like the session's scope).
std::vector<SessionProcess> session_processes(std::string_view session, std::uint32_t user,
                                              std::optional<std::uint32_t> leader) {
    std::vector<SessionProcess> found;
    if (leader) {
        if (auto process = open_process(*leader, user)) found.push_back(std::move(*process));
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    std::size_t looked = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (++looked > kProcessesLooked) break;
        std::uint32_t pid = 0;
        const std::string_view name(entry->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
        if (leader && pid == *leader) continue;
        auto process = open_process(pid, user);
        if (process && session_of_process(process->folder.get(), user) == session) found.push_back(std::move(*process));
    }
    ::closedir(proc);
    return found;
}

// NAME=value entries of an environment file, NUL between them.
std::vector<std::string_view> environment_entries(std::string_view text) {
    std::vector<std::string_view> entries;
    while (!text.empty()) {
        const auto end = text.find('\0');
        entries.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return entries;
}

// The desktop's variables of one process, when the process has DISPLAY set.
std::optional<std::vector<std::string>> desktop_entries_of(int folder) {
    const auto text = read_proc_file(folder, "environ", kEnvironmentBytes);
    if (!text) return std::nullopt;
    bool has_display = false;
    std::vector<std::string> kept;
    for (const auto entry : environment_entries(*text)) {
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        const auto name = entry.substr(0, equals);
        if (name == "DISPLAY" && equals + 1 < entry.size()) has_display = true;
        if (!desktop_variable(name) || entry.size() - equals - 1 > kValueBytes || kept.size() >= kDesktopEntries) continue;
        kept.emplace_back(entry);
    }
    if (!has_display) return std::nullopt;
    return kept;
}

std::optional<std::string> entry_value(const std::vector<std::string>& entries, std::string_view name) {
    for (const auto& entry : entries) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// Where display managers keep a user's cookie when nothing in the session names it: GDM in the
// user's runtime folder, LightDM (with its cookie kept out of the home folder) in its own, and
// every other (xdm, SDDM, startx) in ~/.Xauthority, Xlib's own default.
std::optional<std::filesystem::path> usual_cookie_file(const UserAccount& account) {
    const auto root = system_root().value_or(std::filesystem::path("/"));
    const std::filesystem::path candidates[] = {
        root / "run/user" / std::to_string(account.user) / "gdm/Xauthority",
        root / "run/lightdm" / account.name / "xauthority",
        std::filesystem::path(account.home) / ".Xauthority",
    };
    for (const auto& candidate : candidates) {
        struct stat facts {};
        if (::lstat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode)) return candidate;
    }
    return std::nullopt;
}

// The system account's copies of the sessions' cookies, one a session.
std::filesystem::path cookie_copies_folder(const std::filesystem::path& root) { return root / "run/corvane/desktops"; }

// The session's copy in that folder, and the file it is written to first.
struct CookieCopy {
    std::filesystem::path path;
    std::filesystem::path temporary;
};

CookieCopy cookie_copy(const std::filesystem::path& root, std::string_view session) {
    CookieCopy copy{.path = cookie_copies_folder(root) / fmt::format("{}.xauthority", session), .temporary = {}};
    copy.temporary = copy.path;
    copy.temporary += ".tmp";
    return copy;
}

class LogindConsoleSessions final : public ConsoleSessions {
public:
    std::optional<std::string> console_session() override {
        auto session = platform::console_session();
        if (!session) return std::nullopt;
        return session->id;
    }

    std::optional<UserToken> session_user_token(std::string_view id) override {
        const auto session = session_by_id(id);
        if (!session || !session->user) return std::nullopt;
        return UserToken{.user = *session->user, .sign_in = session->id, .display = session->display};
    }

    Result<std::optional<std::string>> session_display(std::string_view id) override {
        const auto session = session_by_id(id);
        if (!session) return fail(system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
        return session->display;
    }

    Result<TokenElevation> token_elevation(const UserToken&) override { return TokenElevation::Default; }

    Result<UserToken> linked_token(const UserToken&) override {
        return fail(system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }

    DesktopEnvironment session_environment(std::string_view session) override { return desktop_environment(session); }

    Result<std::filesystem::path> system_cookie(std::string_view session, const DesktopEnvironment& desktop) override {
        return system_copy_of_cookie(session, desktop);
    }

    void remove_system_cookie(std::string_view session) override { remove_system_copy_of_cookie(session); }
};

}  // namespace

std::optional<ConsoleSession> session_by_id(std::string_view id) {
    const auto logind = logind_folder();
    if (!logind || !is_session_id(id)) return std::nullopt;
    const auto facts = read_entries(*logind / "sessions" / std::string(id));
    if (!facts) return std::nullopt;
    return session_facts(id, *facts);
}

std::optional<std::string> own_session() {
    if (auto placed = environment_text("XDG_SESSION_ID"); placed && is_session_id(*placed)) return placed;
    const auto own = own_credentials();
    return login_session(own.process, own.user);
}

std::optional<ConsoleSession> console_session() {
    const auto logind = logind_folder();
    if (!logind) return std::nullopt;
    const auto seat = read_entries(*logind / "seats" / "seat0");
    if (!seat) return std::nullopt;
    const auto active = entry(*seat, "ACTIVE");
    if (!active || !is_session_id(*active)) return std::nullopt;
    if (auto session = session_by_id(*active)) return session;
    return ConsoleSession{.id = std::string(*active)};
}

DesktopEnvironment desktop_environment(std::string_view id) {
    const auto logind = logind_folder();
    if (!logind || !is_session_id(id)) return {};
    const auto facts = read_entries(*logind / "sessions" / std::string(id));
    if (!facts) return {};
    const auto user = entry(*facts, "UID");
    const auto uid = user ? parse_user(*user) : std::nullopt;
    if (!uid) return {};
    std::optional<std::uint32_t> leader;
    if (const auto text = entry(*facts, "LEADER")) leader = parse_user(*text);

    DesktopEnvironment desktop{.user = *uid};
    // The first process with DISPLAY set that names its cookie; else the first with DISPLAY.
    for (const auto& process : session_processes(id, *uid, leader)) {
        auto entries = desktop_entries_of(process.folder.get());
        if (!entries) continue;
        const bool names_cookie = entry_value(*entries, "XAUTHORITY").has_value();
        if (!desktop.process || names_cookie) {
            desktop.process = process.pid;
            desktop.entries = std::move(*entries);
        }
        if (names_cookie) break;
    }
    if (const auto cookie = entry_value(desktop.entries, "XAUTHORITY")) {
        desktop.cookie = *cookie;
        desktop.cookie_from_process = true;
        return desktop;
    }
    const auto account = find_user_account(*uid);
    if (!account) return desktop;
    if (auto usual = usual_cookie_file(*account)) {
        desktop.cookie = *usual;
        desktop.entries.push_back("XAUTHORITY=" + usual->string());
    }
    return desktop;
}

std::vector<std::string> with_desktop_entries(std::vector<std::string> environment, const DesktopEnvironment& desktop) {
    for (const auto& entry : desktop.entries) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        const bool set = std::ranges::any_of(environment, [&](const std::string& e) { return e.starts_with(name); });
        if (!set) environment.push_back(entry);
    }
    return environment;
}

Result<std::filesystem::path> system_copy_of_cookie(std::string_view session, const DesktopEnvironment& desktop) {
    if (!desktop.cookie || !desktop.cookie->is_absolute() || !is_session_id(session)) {
        return fail("the session names no X cookie");
    }
    // The user's own file, as it is now: never a link, a folder or a pipe the user set there.
    const OwnedDescriptor file(::open(desktop.cookie->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat facts {};
    if (file.get() == -1 || ::fstat(file.get(), &facts) == -1) {
        return fail(last_system_error().context(fmt::format("could not read {}", desktop.cookie->string())));
    }
    if (!S_ISREG(facts.st_mode) || (facts.st_uid != desktop.user && facts.st_uid != 0) ||
        facts.st_size > static_cast<off_t>(kCookieBytes)) {
        return fail("{} is no cookie file of the session's user", desktop.cookie->string());
    }
    std::string bytes;
    std::array<char, 4096> buffer{};
    while (bytes.size() <= kCookieBytes) {
        const auto got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_system_error().context(fmt::format("could not read {}", desktop.cookie->string())));
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (bytes.size() > kCookieBytes) return fail("{} is no cookie file of the session's user", desktop.cookie->string());

    auto root = system_root();
    if (!root) return std::unexpected(std::move(root.error()));
    const auto machine = *root / "run" / "corvane";
    const auto folder = cookie_copies_folder(*root);
    if (auto made = create_system_folder(machine); !made) return std::unexpected(std::move(made.error()));
    if (::mkdir(folder.c_str(), 0700) == -1 && errno != EEXIST) return fail(last_system_error());
    if (auto locked = lock_down_folder(folder); !locked) return std::unexpected(std::move(locked.error()));
    auto copy = cookie_copy(*root, session);
    if (auto written = replace_file(copy.path, copy.temporary, bytes); !written) return std::unexpected(std::move(written.error()));
    return std::move(copy.path);
}

void remove_system_copy_of_cookie(std::string_view session) {
    const auto root = system_root();
    if (!root || !is_session_id(session)) return;
    const auto copy = cookie_copy(*root, session);
    std::error_code ignored;
    std::filesystem::remove(copy.path, ignored);
    std::filesystem::remove(copy.temporary, ignored);
}

void remove_system_cookie_copies() {
    const auto root = system_root();
    if (!root) return;
    std::error_code ignored;
    std::filesystem::remove_all(cookie_copies_folder(*root), ignored);
}

ConsoleSessions& system_console_sessions() {
    static LogindConsoleSessions sessions;
    return sessions;
}

}  // namespace corvane::platform
