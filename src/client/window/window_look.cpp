/*
 * Sets the rounding, padding and colours of the GUI toolkit's style, and converts 8-bit colour
 * channels to the 0 to 1 floats the toolkit works in.
 */
#include "window/window_look.hpp"

#include <imgui.h>

namespace corvane::client {

namespace {

// Dividing by 255 rather than 256 makes a full channel exactly 1.0; 34 becomes about 0.133.
ImVec4 colour(Rgba rgba) {
    return ImVec4(rgba.red / 255.0f, rgba.green / 255.0f, rgba.blue / 255.0f, rgba.alpha / 255.0f);
}

}  // namespace

void apply_window_look(ImGuiStyle& style) {
    style.WindowRounding = 10.0f;
    style.Colors[ImGuiCol_WindowBg] = colour({34, 35, 40, 255});
    style.WindowBorderSize = 1.0f;
    style.Colors[ImGuiCol_Border] = colour({58, 58, 58, 255});
    style.PopupRounding = 10.0f;
    style.WindowPadding = ImVec2(kPopupPadding, kPopupPadding);
    style.FramePadding = ImVec2(10.0f, 5.0f);
}

std::array<float, 4> window_clear_colour() {
    return {kPanelFill.red / 255.0f, kPanelFill.green / 255.0f, kPanelFill.blue / 255.0f, kPanelFill.alpha / 255.0f};
}

}  // namespace corvane::client
