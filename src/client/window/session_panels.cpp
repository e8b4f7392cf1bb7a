/*
 * Gives the title bar, the panels and the display switcher empty bodies: they draw and change
 * nothing, and the bar answers false, no disconnect chosen.
 */
#include "window/session_panels.hpp"

namespace corvane::client {

bool draw_title_bar(SessionView&, const PointRect&) { return false; }

void draw_displays_panel(SessionView&, const PointRect&) {}

void switcher_key_pressed(SessionView&) {}

void run_display_switcher(SessionView&) {}

void step_switcher(SessionView&, std::int64_t) {}

void draw_quality_window(SessionView&, const PointRect&) {}

void draw_windows_list_window(SessionView&, const PointRect&) {}

}  // namespace corvane::client
