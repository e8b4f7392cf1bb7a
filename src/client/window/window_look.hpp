#pragma once

#include <array>
#include <cstdint>

struct ImGuiStyle;

// The window's look, set once on the GUI toolkit's style, and the colours the window fills with.
namespace corvane::client {

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

// The fill behind the host list and the connecting screen.
inline constexpr Rgba kPanelFill{27, 27, 27, 255};
// Behind the session's picture.
inline constexpr Rgba kSessionFill{0, 0, 0, 255};
// What menus, pop-ups and the small windows over the picture keep between their edge and their
// items.
inline constexpr float kPopupPadding = 6.0f;

void apply_window_look(ImGuiStyle& style);

// The colour a frame starts from: the panel fill, each channel divided by 255.
std::array<float, 4> window_clear_colour();

}  // namespace corvane::client
