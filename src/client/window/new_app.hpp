#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"
#include "window/text_styles.hpp"

namespace corvane::client {

// What the window's creator callback receives besides the window itself.
struct CreatorCapture {
    Runtime& runtime;
    WindowOptions options;
    Secret<32> identity_secret;
    ClientFiles files;
    std::shared_ptr<update::UpdateState> update{};
    std::shared_ptr<hosting::HostOnThisPc> hosting{};
    ConnectionSteps connection_steps{};
    DecoderStarter start_decoder{};
    // The window's own devices for its sessions; the system's unless a test gives its own.
    std::optional<SessionDevices> session_devices{};
};

// Builds the window's state once the window exists: the toolkit's look, the event channel, the
// paired hosts and the remembered corner from the client folder, the hosting controller's waker,
// and the connection the command line asks for. It cannot fail: a file it cannot read leaves its
// part empty.
std::unique_ptr<App> new_app(platform::WindowHost& host, CreatorCapture capture);

}  // namespace corvane::client
