#pragma once

#include <cstdint>
#include <vector>

// The tray's one picture: two overlapping rounded screens, the back one outlined at the top left,
// the front one filled at the bottom right, drawn at the exact size asked for.
namespace corvane::tray {

// What the notification icon shows. Any other byte draws as Off.
enum class TrayIconKind : std::uint8_t { Off = 0, Idle = 1, Session = 2, Asking = 3 };

// size × size pixels, rows from the top, bytes blue, green, red, alpha with straight alpha; a
// pixel no sample covers is transparent black. Colours are 0xRRGGBB. Sixteen samples per pixel
// against the shapes' signed distances give the edges their coverage.
std::vector<std::uint8_t> draw_tray_icon(std::uint32_t size, std::uint8_t kind, std::uint32_t colour);

}  // namespace corvane::tray
