/*
 * Settles what a session is started with: the merged choices, the feature words and the viewport
 * for the hello. effective_choices takes each setting from the command line, the saved settings or
 * a default, in that order, and brings resolution and bitrate into range; session_features then
 * reads the result. All three functions work only from their arguments and keep no state.
 */
#include "window/session_choices.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/base/overloaded.hpp"
#include "corvane/client/welcome_capabilities.hpp"

namespace corvane::client {

namespace {

// The same ends as BITRATE_STEPS has, so a clamped bitrate lies within the quality window's
// slider.
constexpr std::uint64_t kLowestBitrate = 500'000;
constexpr std::uint64_t kHighestBitrate = 100'000'000;

template <class T>
T choose(const std::optional<T>& option, const std::optional<T>& saved, T fallback) {
    // Tests whether a value is present, not what it is: an explicit false on the command line
    // beats a saved true.
    if (option) return *option;
    if (saved) return *saved;
    return fallback;
}

// Within 25..100, to the nearest multiple of 5 (a remainder of 3 or 4 rounds up), within 25..100.
std::uint32_t settle_resolution(std::uint32_t percent) {
    // 37 leaves a remainder of 2 and becomes 35, 38 leaves 3 and becomes 40, and 10 is first
    // raised to 25.
    std::uint32_t value = std::clamp<std::uint32_t>(percent, 25, 100);
    const std::uint32_t remainder = value % 5;
    value = remainder >= 3 ? value + (5 - remainder) : value - remainder;
    return std::clamp<std::uint32_t>(value, 25, 100);
}

}  // namespace

SessionChoices effective_choices(const WindowOptions& options, const HostSettings* saved) {
    // Lets the lines below read the settings without a null check when the host has none saved.
    const HostSettings none;
    const HostSettings& s = saved ? *saved : none;
    SessionChoices choices;
    choices.fullscreen = choose(options.fullscreen, s.fullscreen, false);
    choices.system_keys = choose(options.system_keys, s.system_keys, false);
    choices.clipboard = choose(options.clipboard, s.clipboard, true);
    choices.capture_for_games = choose(options.capture_for_games, s.capture_for_games, true);
    choices.sound = choose(options.sound, s.sound, true);
    choices.data_saver = choose(options.data_saver, s.data_saver, false);
    choices.virtual_display = choose(options.virtual_display, s.virtual_display, false);
    choices.hdr = choose(options.hdr, s.hdr, false);
    choices.scale = choose(options.scale, s.scale, Scale::Fit);
    choices.key_mapping = choose(options.key_mapping, s.key_mapping, KeyMapping::Position);
    choices.frame_rate = choose(options.frame_rate, s.frame_rate, std::uint32_t{60});
    choices.resolution = settle_resolution(choose(options.resolution, s.resolution, std::uint32_t{100}));
    // choose does not fit here, as the option has three states: not given keeps the saved bitrate,
    // automatic discards it, and a number replaces it.
    if (options.bitrate) {
        choices.bitrate = std::visit(Overloaded{
                                         [](AutomaticBitrate) -> std::optional<std::uint64_t> { return std::nullopt; },
                                         [](std::uint64_t value) -> std::optional<std::uint64_t> { return value; },
                                     },
                                     *options.bitrate);
    } else {
        choices.bitrate = s.bitrate;
    }
    // Applies to a saved bitrate as well as to one from the command line; an empty one stays
    // empty.
    if (choices.bitrate) choices.bitrate = std::clamp(*choices.bitrate, kLowestBitrate, kHighestBitrate);
    return choices;
}

std::vector<std::string> session_features(const SessionChoices& choices, bool gamepads) {
    auto features = client_features();
    std::erase_if(features, [&](const std::string& word) {
        return (word == "clipboard" && !choices.clipboard) || (word == "gamepad" && !gamepads);
    });
    return features;
}

protocol::Viewport window_viewport(float inner_width, float inner_height, float pixels_per_point, bool full_screen,
                                   std::int64_t max_width, std::int64_t max_height) {
    const double width = static_cast<double>(inner_width) * pixels_per_point;
    const double height = static_cast<double>(inner_height) * pixels_per_point;
    // One factor for both sides keeps the window's proportions, and the 1.0 prevents enlarging.
    // 2560 by 1440 points at 1.5 pixels each are 3840 by 2160; within 1920 by 1080 the factor is
    // 0.5.
    const double scale =
        std::min({1.0, static_cast<double>(max_width) / width, static_cast<double>(max_height) / height});
    // A size that is not a number (an empty window) asks for nothing.
    const auto whole = [](double value) -> std::int64_t {
        // Has to come before the cast, since converting a NaN or an infinity to an integer is
        // undefined. Fractions of a pixel are cut off.
        if (!std::isfinite(value) || value <= 0) return 0;
        return static_cast<std::int64_t>(value);
    };
    return protocol::Viewport{
        .width = whole(width * scale),
        .height = whole(height * scale),
        .scale = pixels_per_point,
        .layout = full_screen ? "fullscreen" : "window",
    };
}

}  // namespace corvane::client
