#include "desktop/gamepad_buttons.hpp"

#include <array>

namespace corvane::host {

namespace {

struct ButtonName {
    std::uint16_t mask;
    std::string_view name;
};

// The controller's button bits (as the Xbox 360 report has them), in the order log lines list
// them: face buttons, shoulders, the middle buttons, sticks, then the pad.
constexpr std::array<ButtonName, 15> kButtonNames{{
    {0x1000, "A"},
    {0x2000, "B"},
    {0x4000, "X"},
    {0x8000, "Y"},
    {0x0100, "LB"},
    {0x0200, "RB"},
    {0x0020, "Back"},
    {0x0010, "Start"},
    {0x0400, "Guide"},
    {0x0040, "LS"},
    {0x0080, "RS"},
    {0x0001, "Up"},
    {0x0002, "Down"},
    {0x0004, "Left"},
    {0x0008, "Right"},
}};

}  // namespace

std::vector<std::string_view> pressed_button_names(std::uint16_t buttons) {
    std::vector<std::string_view> names;
    for (const auto& [mask, name] : kButtonNames) {
        if ((buttons & mask) != 0) names.push_back(name);
    }
    return names;
}

}  // namespace corvane::host
