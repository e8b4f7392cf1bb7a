/*
 * Turns the client's button, wheel and scroll messages into mouse records and submits them. A
 * button press is wrapped in the modifiers the client holds and the host does not, using the key
 * helpers. Wheel and scroll end in the same pair of wheel records, but scroll is first scaled and
 * cut to whole units, with the fractions kept in the shared state. That state is touched only
 * under the injector's mutex, which is released before anything is submitted.
 */
#include "desktop/mouse_injection.hpp"

#include <cmath>

#include "desktop/input_numbers.hpp"
#include "desktop/usage_keys.hpp"

namespace corvane::host {

using platform::MouseInput;

std::string_view mouse_button_name(protocol::MouseButton button) {
    switch (button) {
        case protocol::MouseButton::Left: return "Left";
        case protocol::MouseButton::Right: return "Right";
        case protocol::MouseButton::Middle: return "Middle";
        case protocol::MouseButton::Back: return "Back";
        case protocol::MouseButton::Forward: return "Forward";
    }
    return "Left";
}

MouseInput button_input(protocol::MouseButton button, bool down) {
    switch (button) {
        case protocol::MouseButton::Left: return {.flags = down ? MouseInput::kLeftDown : MouseInput::kLeftUp};
        case protocol::MouseButton::Right: return {.flags = down ? MouseInput::kRightDown : MouseInput::kRightUp};
        case protocol::MouseButton::Middle: return {.flags = down ? MouseInput::kMiddleDown : MouseInput::kMiddleUp};
        case protocol::MouseButton::Back:
            // Both extra buttons share one pair of flags, so `mouse_data` is what tells Back from
            // Forward.
            return {.mouse_data = MouseInput::kXButton1, .flags = down ? MouseInput::kXDown : MouseInput::kXUp};
        case protocol::MouseButton::Forward:
            return {.mouse_data = MouseInput::kXButton2, .flags = down ? MouseInput::kXDown : MouseInput::kXUp};
    }
    // Reached only by a value outside the enum; the record then carries no flags and so presses
    // nothing.
    return {};
}

std::vector<platform::MouseInput> release_held_buttons(const std::set<protocol::MouseButton>& held) {
    std::vector<platform::MouseInput> releases;
    releases.reserve(held.size());
    for (const auto button : held) releases.push_back(button_input(button, false));
    return releases;
}

std::vector<platform::InputRecord> wheel_inputs(std::int32_t horizontal, std::int32_t vertical) {
    std::vector<platform::InputRecord> inputs;
    if (vertical != 0) inputs.push_back(MouseInput{.mouse_data = vertical, .flags = MouseInput::kWheel});
    if (horizontal != 0) inputs.push_back(MouseInput{.mouse_data = horizontal, .flags = MouseInput::kHorizontalWheel});
    return inputs;
}

void inject_button(InputInjector& injector, const protocol::MouseButtonEvent& event) {
    double x = 0;
    double y = 0;
    {
        // The held set follows the client also in the modes that inject nothing.
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        if (event.down) {
            state.held_buttons.insert(event.button);
        } else {
            state.held_buttons.erase(event.button);
        }
        // The position is copied only for the log text. The button record carries no coordinates.
        x = state.x;
        y = state.y;
    }
    const auto description = fmt::format("button {} {} clicks={} mods={} at ({:.0f}, {:.0f})",
                                         mouse_button_name(event.button), event.down ? "down" : "up",
                                         event.click_count, event.modifiers, x, y);
    if (!should_inject(injector, true, description)) return;

    std::vector<KeyRecord> missing;
    // Only a press borrows modifiers. A left click with Ctrl missing on the host becomes Ctrl
    // down, left down, Ctrl up, and the later release is left up alone. The lock is taken afresh
    // because it was let go before `should_inject`, so the held keys are read as they are now.
    if (event.down) {
        const std::lock_guard lock(injector.mutex);
        const auto& state = injector.state;
        missing = filter_modifier_keys(modifier_keys(state.swap_ctrl_win, event.modifiers), state.held_keys);
    }
    if (!missing.empty()) {
        const auto presses = keyboard_inputs(missing);
        submit_inputs(injector, {presses.begin(), presses.end()});
    }
    // The system counts double clicks itself; the click count only describes.
    submit_inputs(injector, {button_input(event.button, event.down)});
    if (!missing.empty()) {
        const auto releases = keyboard_releases(missing);
        submit_inputs(injector, {releases.begin(), releases.end()});
    }
}

void inject_wheel(InputInjector& injector, std::int16_t dx, std::int16_t dy) {
    // The values are already in wheel units, so they go through unscaled and leave the scroll
    // fractions alone.
    if (!should_inject(injector, true, fmt::format("wheel dx={} dy={}", dx, dy))) return;
    auto inputs = wheel_inputs(dx, dy);
    if (!inputs.empty()) submit_inputs(injector, std::move(inputs));
}

void inject_scroll(InputInjector& injector, double dx, double dy) {
    // A NaN or infinity must not get into the kept fractions: the remainder would become NaN and
    // spoil every later scroll.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    if (!should_inject(injector, true, fmt::format("scroll dx={:.1f} dy={:.1f}", dx, dy))) return;
    std::int32_t horizontal = 0;
    std::int32_t vertical = 0;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        // The client's horizontal scroll runs the other way round from the wheel's.
        const double h = state.scroll_rest_x - dx * injector.scroll_speed;
        // The new movement is added to what the last one left over. At speed 1, a rest of 0.4 and
        // a `dy` of 0.8 give 1.2, so 1 is sent and 0.2 kept.
        const double v = state.scroll_rest_y + dy * injector.scroll_speed;
        // Cutting toward zero keeps the rest below one unit in size and with the sign of the sum.
        // With no rest and speed 1, a `dx` of 2.5 gives -2.5, so -2 is sent and -0.5 kept;
        // scrolling back uses that up first.
        const double whole_h = std::trunc(h);
        const double whole_v = std::trunc(v);
        state.scroll_rest_x = h - whole_h;
        state.scroll_rest_y = v - whole_v;
        horizontal = saturating_i32(whole_h);
        vertical = saturating_i32(whole_v);
    }
    auto inputs = wheel_inputs(horizontal, vertical);
    // A movement that adds up to less than one unit sends nothing now, but it is not lost, since
    // the rest already holds it.
    if (!inputs.empty()) submit_inputs(injector, std::move(inputs));
}

}  // namespace corvane::host
