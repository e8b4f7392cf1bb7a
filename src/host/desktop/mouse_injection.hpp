#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "corvane/platform/input_injection.hpp"
#include "corvane/protocol/input_bodies.hpp"
#include "desktop/input_injector.hpp"

// The client's mouse buttons, wheel notches and smooth scrolling.
namespace corvane::host {

// One `button` message: the click lands where the pointer is, with the modifiers the client
// holds pressed around it when the host does not hold them.
void inject_button(InputInjector& injector, const protocol::MouseButtonEvent& event);

// A `Wheel` datagram, in wheel units (120 a notch).
void inject_wheel(InputInjector& injector, std::int16_t dx, std::int16_t dy);

// A `Scroll` datagram: client scroll units times the scroll speed, fractions kept for the next.
void inject_scroll(InputInjector& injector, double dx, double dy);

// The record that presses or releases a button where the pointer is.
platform::MouseInput button_input(protocol::MouseButton button, bool down);

// One release record per held button, in the set's order: left, right and middle by their own
// flags, back and forward as the first and second extra button.
std::vector<platform::MouseInput> release_held_buttons(const std::set<protocol::MouseButton>& held);

// "Left", "Right", "Middle", "Back", "Forward", as log lines name them.
std::string_view mouse_button_name(protocol::MouseButton button);

// One batch: the vertical wheel record first, then the horizontal one, each only when not 0.
std::vector<platform::InputRecord> wheel_inputs(std::int32_t horizontal, std::int32_t vertical);

}  // namespace corvane::host
