#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/platform/window_input.hpp"
#include "corvane/protocol/window_bodies.hpp"
#include "window/text_styles.hpp"

// The windows list: the host's top-level windows, one of which the user brings to the front at
// the host, by click or by Up, Down, Home, End and Enter.
namespace corvane::client {

// What the list reads and gives back for one frame.
struct WindowsListFrame {
    const std::optional<protocol::WindowList>& windows;
    // Kept between frames.
    std::optional<std::uint64_t>& selected;
    const platform::FrameInput& input;
    // The host's titles and programs are drawn in any script.
    const TextStyles& text;
    // The height of the area the list's window lives in.
    float area_height = 0;
    // Outputs.
    std::optional<std::uint64_t> chosen{};
    bool done = false;
    bool refresh = false;
};

inline constexpr const char* kWindowsListWindow = "##windows-list";

// For each of up to five keys, whether a press of it (repeats included) is among the frame's
// events; modifiers are not looked at.
std::array<bool, 5> keys_pressed(const platform::FrameInput& input, std::span<const platform::KeyName> keys);

// The list's body, into the current toolkit window.
void draw_windows_list(WindowsListFrame& frame);

}  // namespace corvane::client
