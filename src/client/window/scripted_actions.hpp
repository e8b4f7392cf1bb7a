#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "corvane/client/window_options.hpp"
#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"

// The timed actions of the command line that drive the window without a person; each counts its
// seconds from the window's start.
namespace corvane::client {

// Runs every action whose time has come, `seconds` after the window started.
void run_scripted_actions(App& app, platform::WindowFrame& frame, double seconds);

// Whether any scripted action is given at all (the window then draws every 100 ms).
bool any_scripted_action(const WindowOptions& options);

// Writes the picture as an 8-bit RGBA PNG file (created, or emptied first); false on any failure.
bool write_screenshot(const std::filesystem::path& path, const platform::RgbaPicture& picture);

}  // namespace corvane::client
