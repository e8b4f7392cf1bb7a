#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/client/host_list.hpp"
#include "corvane/client/key_mapping.hpp"
#include "corvane/client/scale.hpp"
#include "corvane/client/window_options.hpp"
#include "corvane/protocol/input_bodies.hpp"

// What one session of the window is set up with: each choice from the command line when given
// there, else from the host's saved settings, else the window's default.
namespace corvane::client {

struct SessionChoices {
    bool fullscreen = false;
    bool system_keys = false;
    bool clipboard = true;
    bool capture_for_games = true;
    bool sound = true;
    bool data_saver = false;
    bool virtual_display = false;
    bool hdr = false;
    Scale scale = Scale::Fit;
    KeyMapping key_mapping = KeyMapping::Position;
    std::uint32_t frame_rate = 60;
    std::uint32_t resolution = 100;        // percent, 25 to 100 in steps of 5
    std::optional<std::uint64_t> bitrate{};  // none: the host chooses

    friend bool operator==(const SessionChoices&, const SessionChoices&) = default;
};

// `saved` is the connected host's settings, none when the host is not in the list.
SessionChoices effective_choices(const WindowOptions& options, const HostSettings* saved);

// The feature words of the hello: the client's, less "clipboard" when the clipboard is off and
// "gamepad" when controllers are.
std::vector<std::string> session_features(const SessionChoices& choices, bool gamepads);

// The window's picture area for the hello: the inner size in pixels, scaled down (never up)
// within the largest stream asked for.
protocol::Viewport window_viewport(float inner_width, float inner_height, float pixels_per_point, bool full_screen,
                                   std::int64_t max_width, std::int64_t max_height);

}  // namespace corvane::client
