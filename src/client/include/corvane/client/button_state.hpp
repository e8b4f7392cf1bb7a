#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/client/routed_input.hpp"
#include "corvane/protocol/input_bodies.hpp"

// The mouse buttons of one session: which are held, the click count, and the release of
// everything when the window lets go of the input.
namespace corvane::client {

struct WindowPoint {
    float x = 0.0f;  // points of the window
    float y = 0.0f;
    friend bool operator==(const WindowPoint&, const WindowPoint&) = default;
};

struct ButtonState {
    std::vector<protocol::MouseButton> held{};
    std::optional<protocol::MouseButton> last_button{};
    std::uint64_t last_time_ms = 0;
    WindowPoint last_point{};
    std::uint64_t last_count = 0;
    bool captured = false;    // the session holds the pointer
    bool host_mouse = false;  // the host granted "mouse" (the back and forward buttons)
};

struct ButtonTiming {
    // A press this soon after the last one of the same button counts on.
    static constexpr std::uint64_t kMultiClickMs = 499;
    // ... when the pointer moved less than this many points (or the pointer is captured).
    static constexpr double kMultiClickDistance = 5.0;
};

// The inputs to send for one button change: a Position (the place on the picture, clamped to
// 0..1) unless the pointer is captured, then the Button. A press off the picture (and not
// captured), a back or forward press the host did not grant, a second press of a held button
// and a release of a button not held give nothing.
std::vector<RoutedInput> track_mouse_button(ButtonState& state, protocol::MouseButton button, bool down,
                                            WindowPoint point, double picture_x, double picture_y,
                                            bool over_picture, std::uint64_t now_ms);

// A release (click count 1) of every held button, in the order they stand in `held`.
std::vector<RoutedInput> release_buttons_events(ButtonState& state);

}  // namespace corvane::client
