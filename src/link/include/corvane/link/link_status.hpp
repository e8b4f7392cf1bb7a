#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::link {

// The host link's state for status displays (the console, the tray, the window's hosting panel).
struct LinkStatus {
    // The last failure of the service connection that a person should see ("forbidden",
    // "replaced"); none while it works.
    std::optional<std::string> service_error;
    bool service_connected = false;
    // A pairing window exists and its deadline has not passed.
    bool pairing_open = false;
    std::uint32_t sessions = 0;

    friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

}  // namespace corvane::link
