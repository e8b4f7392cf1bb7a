#pragma once

#include <optional>
#include <string>

#include "corvane/protocol/window_bodies.hpp"

namespace corvane::client_session {

// A saved host's connect details, copied out of the list of paired hosts so that connection
// tasks never hold on to the list.
struct ConnectTarget {
    std::string host_id{};
    std::string name{};
    std::string service_url{};
    std::optional<protocol::WakeInfo> wake{};
    friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

}  // namespace corvane::client_session
