#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rooms.hpp"

// What an upgrade request asks for, read from its target and its authorization header alone:
// no sockets and no HTTP library, so the many connections' coroutines share one small core.
namespace corvane::signal {

struct RoomRoute {
    std::string room;
    Role role;
};
struct WakeRoute {
    std::string wake_id;
    bool ask;
};
using Route = std::variant<Refusal, RoomRoute, WakeRoute>;

// "/v1/rooms/{room}/{host|join}", "/v1/wake/{wake id}/{ask|listen}"; anything else is refused.
Route route_of(std::string_view target);

// A host may claim its room only with an authorization for that room signed within `window`
// of `now` (seconds since the epoch). `authorization` is the header's value, if it came.
std::optional<Refusal> check_host(std::optional<std::string_view> authorization, const std::string& room,
                                  std::chrono::seconds now, std::chrono::seconds window);

// Only who holds the wake token may wake its host: the token must hash to the wake id asked for.
std::optional<Refusal> check_wake(std::optional<std::string_view> authorization, const std::string& wake_id);

}  // namespace corvane::signal
