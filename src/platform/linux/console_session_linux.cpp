#include "corvane/platform/console_session.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/system_error.hpp"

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

// A session id names a file in logind's folder, never a path.
bool is_session_id(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) != 0; });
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
};

}  // namespace

std::optional<ConsoleSession> session_by_id(std::string_view id) {
    const auto logind = logind_folder();
    if (!logind || !is_session_id(id)) return std::nullopt;
    const auto facts = read_entries(*logind / "sessions" / std::string(id));
    if (!facts) return std::nullopt;
    return session_facts(id, *facts);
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

ConsoleSessions& system_console_sessions() {
    static LogindConsoleSessions sessions;
    return sessions;
}

}  // namespace corvane::platform
