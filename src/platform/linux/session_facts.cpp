/*
 * Works out a process's login session from its open /proc folder. session_of_process tries the
 * audit session id first and, when that gives none, hands the cgroup text to session_of_cgroups,
 * which looks for the user's own logind scope. Nothing is kept between calls.
 */
#include "linux/session_facts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "linux/owned_descriptor.hpp"

namespace corvane::platform {

namespace {

// What /proc/<pid>/sessionid holds for a process outside any login session.
constexpr std::string_view kNoSession = "4294967295";

}  // namespace

bool is_session_id(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::optional<std::string> read_proc_file(int folder, const char* name, std::size_t limit) {
    const OwnedDescriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (file.get() == -1) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    while (text.size() < limit) {
        // Asks for no more than is left of the limit, so the text cannot outgrow it. An error
        // after some bytes ends the loop and keeps those bytes.
        const auto got = ::read(file.get(), buffer.data(), std::min(buffer.size(), limit - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

std::optional<std::string> session_of_cgroups(std::string_view cgroups, std::uint32_t user) {
    const auto prefix = fmt::format("/user.slice/user-{}.slice/session-", user);
    constexpr std::string_view kScope = ".scope";
    while (!cgroups.empty()) {
        const auto end = cgroups.find('\n');
        const auto line = cgroups.substr(0, end);
        cgroups = end == std::string_view::npos ? std::string_view() : cgroups.substr(end + 1);
        // "0::PATH" on the unified hierarchy; "N:name=systemd:PATH" on systemd's own under v1.
        std::string_view path;
        if (line.starts_with("0::")) {
            path = line.substr(3);
        } else if (const auto named = line.find(":name=systemd:"); named != std::string_view::npos) {
            // 14 is the length of ":name=systemd:", so the path starts right after it.
            path = line.substr(named + 14);
        } else {
            continue;
        }
        if (!path.starts_with(prefix) || !path.ends_with(kScope)) continue;
        // The prefix ends in "session-" and the suffix starts with a dot, so the two cannot
        // overlap and the length cannot wrap below zero. For user 1000,
        // "/user.slice/user-1000.slice/session-3.scope" leaves "3".
        const auto id = path.substr(prefix.size(), path.size() - prefix.size() - kScope.size());
        if (is_session_id(id)) return std::string(id);
    }
    return std::nullopt;
}

std::optional<std::string> session_of_process(int folder, std::uint32_t user) {
    if (const auto audit = read_proc_file(folder, "sessionid", 32)) {
        std::uint32_t number = 0;
        const std::string_view id(*audit);
        const bool numbered = std::from_chars(id.data(), id.data() + id.size(), number).ec == std::errc();
        // The no-session value fits in 32 bits and would parse, so it is compared as text. Empty
        // text, or a number too large for 32 bits, also falls through to the control groups.
        if (!id.empty() && id != kNoSession && numbered) return std::string(id);
    }
    // Without the audit system logind names sessions itself, and keeps each in a scope of its own.
    const auto cgroups = read_proc_file(folder, "cgroup", kCgroupBytes);
    if (!cgroups) return std::nullopt;
    return session_of_cgroups(*cgroups, user);
}

}  // namespace corvane::platform
