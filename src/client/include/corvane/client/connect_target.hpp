#pragma once

#include <optional>
#include <string>

#include "corvane/client/host_list.hpp"
#include "corvane/protocol/window_bodies.hpp"

namespace corvane::client {

// A saved host's connect details, copied out of the list of paired hosts so that connection
// tasks never hold on to the list.
struct ConnectTarget {
    std::string host_id{};
    std::string name{};
    std::string service_url{};
    std::optional<protocol::WakeInfo> wake{};
    friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// The connect details of a saved host, copied so that the connect and reconnect tasks work on
// their own copy while the list changes.
ConnectTarget clone_connect_target(const HostEntry& entry);

}  // namespace corvane::client
