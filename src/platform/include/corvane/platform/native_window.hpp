#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/base/error.hpp"
#include "corvane/platform/window_host.hpp"

namespace corvane::platform {

// The window to open; sizes in points.
struct WindowDescription {
    std::string title{};
    float width = 1280;
    float height = 720;
    float min_width = 0;
    float min_height = 0;
    // The window's top-left corner on the screen, in points; none leaves it to the window system.
    std::optional<std::array<float, 2>> position{};
    // A framebuffer with an alpha channel, so that a transparent clear colour shows what is behind.
    bool transparent = false;
};

// Builds the window's app once the window and the GUI toolkit's context exist (the app may set
// the toolkit's style and fonts then).
using MakeWindowApp = std::function<std::unique_ptr<WindowApp>(WindowHost& host)>;

// Opens the window on the calling thread (the process's main thread) and runs its frames until
// it closes: a frame whenever input arrives, the window system asks, or the app's repainter is
// due. Fails with the window system's or the renderer's text when the window cannot open.
Status run_native_window(const WindowDescription& description, const MakeWindowApp& make_app);

}  // namespace corvane::platform
