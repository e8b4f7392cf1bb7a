/*
 * Turns a request target into a room route, a wake route or a refusal, and checks the
 * authorization that a host or a wake request carries. The target is split into segments first,
 * and the route is chosen from their count and text. The two checks are separate calls that take
 * the id a route holds; both give no value when the request may go on. No state is kept between
 * calls.
 */
#include "routes.hpp"

#include <algorithm>
#include <vector>

#include "corvane/base/log.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/host_authorization.hpp"
#include "service_log.hpp"

namespace corvane::signal {
namespace {

// Uppercase digits are refused too, so one id has one spelling and string comparison is enough to
// match it.
bool is_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The views point into the caller's text and must not outlive it. "/v1/rooms/ab/host?x=1" gives
// "v1", "rooms", "ab", "host"; a trailing slash adds an empty fifth segment, which route_of
// refuses.
std::vector<std::string_view> path_segments(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::vector<std::string_view> segments;
    if (target.empty() || target.front() != '/') return segments;
    target.remove_prefix(1);
    for (;;) {
        const auto slash = target.find('/');
        segments.push_back(target.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        target.remove_prefix(slash + 1);
    }
}

}  // namespace

Route route_of(std::string_view target) {
    const auto segments = path_segments(target);
    if (segments.size() != 4 || segments[0] != "v1") return Refusal{404, "not_found"};
    if (segments[1] == "rooms") {
        if (!is_id(segments[2])) return Refusal{400, "bad_room_id"};
        if (segments[3] == "host") return RoomRoute{std::string(segments[2]), Role::Host};
        if (segments[3] == "join") return RoomRoute{std::string(segments[2]), Role::Joiner};
        return Refusal{404, "unknown_role"};
    }
    if (segments[1] == "wake") {
        if (!is_id(segments[2])) return Refusal{400, "bad_wake_id"};
        if (segments[3] == "ask") return WakeRoute{std::string(segments[2]), true};
        if (segments[3] == "listen") return WakeRoute{std::string(segments[2]), false};
    }
    // Also reached by a wake target whose last segment is neither "ask" nor "listen".
    return Refusal{404, "not_found"};
}

std::optional<Refusal> check_host(std::optional<std::string_view> authorization, const std::string& room,
                                  std::chrono::seconds now, std::chrono::seconds window) {
    if (!authorization) return Refusal{403, "forbidden"};
    // A clock before the epoch counts as 0, since a negative value would wrap to a huge unsigned
    // one.
    auto checked = link::verify_host_authorization(*authorization, room,
                                                   static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0)),
                                                   static_cast<std::uint64_t>(window.count()));
    if (!checked) {
        // The precise reason goes to the log only; the client gets the same answer as for a
        // missing header.
        log::info(kSignalLog, "refused a host of room {}: {}", room, checked.error().message());
        return Refusal{403, "forbidden"};
    }
    return std::nullopt;
}

std::optional<Refusal> check_wake(std::optional<std::string_view> authorization, const std::string& wake_id) {
    constexpr std::string_view kScheme = "JexWake ";
    if (!authorization || !authorization->starts_with(kScheme)) return Refusal{403, "forbidden"};
    auto derived = link::wake_id(authorization->substr(kScheme.size()));
    if (!derived || *derived != wake_id) return Refusal{403, "forbidden"};
    return std::nullopt;
}

}  // namespace corvane::signal
