#pragma once

#include "draw/pane_painter.hpp"

// What the two panes show, top to bottom, in terms of the painter's operations.
namespace corvane::tray {

void draw_status_content(Painter& painter, const PaneView& view);
void draw_pairing_content(Painter& painter, const PaneView& view);

// A host's log line as the status window shows it: without its UTC time, without an "INFO"
// level, and without one of the program's own targets.
std::string shown_log_line(std::string_view line);

// What keeps the service's host running, as the status window says it: how the service manager
// starts the service, where that is known.
std::string kept_running_text(const std::optional<platform::ServiceStarting>& starting);

// A six-byte ASCII code as two groups of three; any other code as it is.
std::string grouped_code(std::string_view code);

}  // namespace corvane::tray
