#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/protocol/session_bodies.hpp"

namespace corvane::client {

// The feature words this client offers in its hello, in the order they are sent.
std::vector<std::string> client_features();

enum class HostPlatform : std::uint8_t { Windows, Linux, Other };

// What a host's welcome grants, as far as the window acts on it. Every word is compared
// exactly, as a whole.
struct WelcomeCapabilities {
    bool host_keys = false;  // "hostKeys"
    bool mouse = false;      // "mouse"
    bool clipboard = false;  // "clipboard"
    bool displays = false;   // "displays"
    bool injects = false;    // the input mode is "inject"
    HostPlatform platform = HostPlatform::Other;
    friend bool operator==(const WelcomeCapabilities&, const WelcomeCapabilities&) = default;
};

WelcomeCapabilities welcome_capabilities(const protocol::HostWelcome& welcome);

}  // namespace corvane::client
