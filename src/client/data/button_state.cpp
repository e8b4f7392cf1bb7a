/*
 * Turns mouse button changes in the window into inputs for the host, counting multiple clicks on
 * the way. ButtonState carries the held buttons and the last press between calls. A press is
 * recorded in held, and its release is passed on only if it is found there, so releases match
 * earlier presses; release_buttons_events lets go of whatever is still held.
 */
#include "corvane/client/button_state.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::client {

namespace {

using protocol::MouseButton;

bool is_side_button(MouseButton button) { return button == MouseButton::Back || button == MouseButton::Forward; }

double distance(WindowPoint a, WindowPoint b) {
    const double dx = static_cast<double>(a.x) - b.x;
    const double dy = static_cast<double>(a.y) - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

std::int64_t press_count(ButtonState& state, MouseButton button, WindowPoint point, std::uint64_t now_ms) {
    // A clock that went backwards counts as no time passed, instead of wrapping round to a huge
    // unsigned gap.
    const std::uint64_t since = now_ms >= state.last_time_ms ? now_ms - state.last_time_ms : 0;
    // The distance is measured from the previous press, not the first of the series, and isn't
    // checked while the pointer is captured.
    const bool continues = state.last_button == button && since <= ButtonTiming::kMultiClickMs &&
                           (state.captured || distance(point, state.last_point) < ButtonTiming::kMultiClickDistance);
    const std::uint64_t count = continues ? state.last_count + 1 : 1;
    state.last_button = button;
    state.last_time_ms = now_ms;
    state.last_point = point;
    state.last_count = count;
    return static_cast<std::int64_t>(count);
}

}  // namespace

std::vector<RoutedInput> track_mouse_button(ButtonState& state, MouseButton button, bool down, WindowPoint point,
                                            double picture_x, double picture_y, bool over_picture,
                                            std::uint64_t now_ms) {
    const auto held = std::ranges::find(state.held, button);
    std::int64_t count = 1;
    if (down) {
        const bool reachable = over_picture || state.captured;
        if (!reachable || (is_side_button(button) && !state.host_mouse)) return {};
        // A repeated press of a held button is dropped, which keeps held free of duplicates.
        if (held != state.held.end()) return {};
        state.held.push_back(button);
        count = press_count(state, button, point, now_ms);
    } else {
        // A release needs no position check, so a button pressed over the picture is also let go
        // outside it.
        if (held == state.held.end()) return {};
        *held = state.held.back();
        state.held.pop_back();
        // The release repeats its press's count, so a double click ends with 2; if another button
        // was pressed since, it is 1.
        if (state.last_button == button) count = static_cast<std::int64_t>(state.last_count);
    }
    std::vector<RoutedInput> inputs;
    // The position goes before the button so that the click lands there; outside the picture it is
    // clamped to the edge, 1.2 becoming 1.0.
    if (!state.captured) {
        inputs.push_back(PositionInput{.x = std::clamp(picture_x, 0.0, 1.0), .y = std::clamp(picture_y, 0.0, 1.0)});
    }
    inputs.push_back(ButtonInput{.button = button, .down = down, .click_count = count});
    return inputs;
}

std::vector<RoutedInput> release_buttons_events(ButtonState& state) {
    std::vector<RoutedInput> inputs;
    inputs.reserve(state.held.size());
    for (const auto button : state.held) inputs.push_back(ButtonInput{.button = button, .down = false, .click_count = 1});
    state.held.clear();
    return inputs;
}

}  // namespace corvane::client
