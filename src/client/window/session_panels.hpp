#pragma once

#include <cstdint>

#include "window/app.hpp"

// The session's menus and panels that sit over the picture: the title bar, the displays panel
// with its switcher, the picture quality window and the windows list. The session view calls
// them where they belong in its frame; they draw nothing yet and change nothing, so that until
// they exist the view runs as without them.
namespace corvane::client {

// The title bar in its rectangle; true when it asks to end the session.
bool draw_title_bar(SessionView& view, const PointRect& bar);

// The displays panel and its handle at the top of the area.
void draw_displays_panel(SessionView& view, const PointRect& area);

// The display switcher: a key other than the arrows pressed while Ctrl+Alt may be held, the hold
// itself each frame, and a step to the next (+1) or previous (-1) display.
void switcher_key_pressed(SessionView& view);
void run_display_switcher(SessionView& view);
void step_switcher(SessionView& view, std::int64_t step);

// The picture quality window and the windows list while they are open.
void draw_quality_window(SessionView& view, const PointRect& area);
void draw_windows_list_window(SessionView& view, const PointRect& area);

}  // namespace corvane::client
