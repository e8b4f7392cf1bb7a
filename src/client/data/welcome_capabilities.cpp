/*
 * Lists the feature words this client offers and reduces a host's welcome to a few flags and a
 * platform value.
 */
#include "corvane/client/welcome_capabilities.hpp"

#include <algorithm>
#include <string_view>

namespace corvane::client {

std::vector<std::string> client_features() {
    return {"displays", "windowList", "hostKeys", "mouse", "clipboard", "dataSaver", "region", "audio",
            "mic", "gamepad", "pen", "virtualDisplay", "frameRate", "hdr", "quality"};
}

WelcomeCapabilities welcome_capabilities(const protocol::HostWelcome& welcome) {
    // An exact, case-sensitive search, so an unknown or repeated word in the welcome changes
    // nothing.
    const auto grants = [&](std::string_view word) { return std::ranges::find(welcome.features, word) != welcome.features.end(); };
    HostPlatform platform = HostPlatform::Other;
    if (welcome.platform == "windows") {
        platform = HostPlatform::Windows;
    } else if (welcome.platform == "linux") {
        platform = HostPlatform::Linux;
    }
    // Four flags come from the feature list; `injects` depends on the input mode alone, and an
    // unrecognised platform word stays Other.
    return WelcomeCapabilities{
        .host_keys = grants("hostKeys"),
        .mouse = grants("mouse"),
        .clipboard = grants("clipboard"),
        .displays = grants("displays"),
        .injects = welcome.input_mode == "inject",
        .platform = platform,
    };
}

}  // namespace corvane::client
