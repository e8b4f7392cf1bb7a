#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/host/snapshot.hpp"
#include "draw/pane_painter.hpp"

// The tray's uses without a window: the picture export of its panes and icons for a script to
// look at, and the check of the menu's "Open Corvane…" part.
namespace corvane::tray {

// A PNG of 8-bit RGB samples (rows from the top, three bytes a pixel, no alpha).
Status write_png_rgb(const std::filesystem::path& path, int width, int height, std::span<const std::uint8_t> rgb);

// The host state the sample pictures start from.
host::Snapshot sample_snapshot();
std::string sample_log_line(int n);

// Draws the pane, writes "{name}.png" and prints its size and zones.
Status write_pane_picture(const std::filesystem::path& folder, std::string_view name, const PaneView& view, bool dark, double scale);

// "--render DIR [--scale X]": live pictures when the host answers, the sample panes, the icons.
Status render_pictures(std::string_view pipe_name, const std::filesystem::path& folder, double scale);

// "--choose LABEL": what choosing that entry of the menu's "Open Corvane…" part does.
Status choose_menu_entry(std::string_view label, const std::vector<std::string>& window_args);

// The zone list as the export prints it: "{action}{ (off)} at {x},{y}" joined by "; ".
std::string zone_list(std::span<const HitZone> zones);

}  // namespace corvane::tray
