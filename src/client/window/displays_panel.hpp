#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvane/protocol/input_bodies.hpp"
#include "window/session_panels.hpp"

// The panel that slides down from the top of the session view with the host's displays laid out
// as on its desktop, and the display switcher that opens it while exactly Ctrl+Alt is held.
namespace corvane::client {

// One display's place in the layout area, relative to the area's top-left, points.
struct DisplayRect {
    std::uint32_t id = 0;
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// The host's displays (those with an area) fitted to scale into `width` × `height`, centred, each
// inset by up to half the gap.
std::vector<DisplayRect> layout_display_rects(std::span<const protocol::DisplayInfo> displays, float width, float height,
                                              float gap);

// The panel's full height for a central area of that height.
float displays_panel_size(float area_height);

// Drawing constants the panel's pictures are checked against.
inline constexpr float kDisplaysMargin = 24.0f;
inline constexpr float kDisplaysLayoutTop = 40.0f;
inline constexpr float kDisplaysLayoutBottom = 26.0f;
inline constexpr float kDisplaysGap = 10.0f;
inline constexpr std::int64_t kPreviewWidth = 320;
inline constexpr const char* kDisplayItem = "##display";
inline constexpr const char* kDisplaysHandle = "display-tray-handle";

}  // namespace corvane::client
