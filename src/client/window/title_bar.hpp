#pragma once

#include <optional>
#include <string>

#include "window/session_menu.hpp"
#include "window/session_panels.hpp"

// The session's own title bar (the window has no decorations during a session): in a window the
// bar proper, which moves, maximises, minimises and closes the window; in full screen a bar below
// the picture with buttons to leave full screen and to put the window away. Both carry a label,
// the "More" button with the session menu, and the row of toggles.
namespace corvane::client {

// The toolkit names of the bar's drag area, its "More" button and the menu's own window.
inline constexpr const char* kTitleBarDragArea = "session-title-bar";
inline constexpr const char* kSessionMenuButton = "session-menu-button";
inline constexpr const char* kSessionMenuWindow = "##session-menu";

// The text on the bar: the notice while it is on show, else the host's name and, when the host
// has more than one display, the current display's.
std::string title_bar_label(SessionView& view, SteadyTime now);

// Carries out one action chosen in the session menu; `disconnect` is set by Disconnect.
void carry_out_menu_action(SessionView& view, const SessionMenuAction& action, const PanelFrame& frame,
                           bool& disconnect);

}  // namespace corvane::client
