#pragma once

#include <cstdint>

#include "corvane/platform/window_host.hpp"
#include "corvane/platform/window_input.hpp"
#include "window/app.hpp"
#include "window/text_styles.hpp"

// The session's menus and panels that sit over the picture: the title bar with its menu, the
// displays panel with its switcher, the picture quality window and the windows list. The session
// view calls them where they belong in its frame.
namespace corvane::client {

// What the panels of one frame reach besides the session view.
struct PanelFrame {
    const platform::FrameInput& input;
    platform::WindowHost& window;
    const TextStyles& text;
    bool full_screen = false;
    bool maximised = false;
};

// The title bar in its rectangle, with the session menu while it is open, and the menu's chosen
// actions carried out; true when the user chose to disconnect.
bool draw_title_bar(SessionView& view, const PointRect& bar, const PanelFrame& frame);

// The displays panel and its handle at the top of the area.
void draw_displays_panel(SessionView& view, const PointRect& area, const PanelFrame& frame);

// The display switcher: a key other than a modifier or the arrows went down, the hold itself each
// frame after the keys, and a step to the next (+1) or previous (-1) display.
void switcher_key_pressed(SessionView& view);
void run_display_switcher(SessionView& view);
void step_switcher(SessionView& view, std::int64_t step);
// The stream moves to that display of the host.
void switch_to_display(SessionView& view, std::uint32_t id);

// The picture quality window and the windows list while they are open, placed below the top of
// the area, with what they changed passed on to the host.
void draw_quality_window(SessionView& view, const PointRect& area, const PanelFrame& frame);
void draw_windows_list_window(SessionView& view, const PointRect& area, const PanelFrame& frame);

}  // namespace corvane::client
