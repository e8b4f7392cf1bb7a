/*
 * Lists the buttons held in a report; with kGamepadButtons, bits 0x1001 give "A", then "Up".
 */
#include "desktop/gamepad_bus.hpp"

namespace corvane::host {

std::vector<std::string_view> pressed_button_names(std::span<const GamepadButton> table, const GamepadReport& report) {
    std::vector<std::string_view> names;
    for (const auto& button : table)
        if ((report.buttons & button.bit) != 0) names.push_back(button.name);
    return names;
}

}  // namespace corvane::host
