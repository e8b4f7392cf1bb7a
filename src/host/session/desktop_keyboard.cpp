/*
 * Takes one snapshot of the system's top-level windows and hands it, with the display's rectangle,
 * to the window rules; a failed listing changes nothing.
 */
#include "session/desktop_keyboard.hpp"

#include "corvane/platform/top_level_windows.hpp"
#include "desktop/window_rules.hpp"

namespace corvane::host {

void system_keyboard_follows_front_window(const DisplayRect& looked_at) {
    const auto windows = platform::system_top_level_windows();
    if (!windows) return;
    const platform::ScreenRect rect{looked_at.left, looked_at.top, looked_at.right, looked_at.bottom};
    keyboard_follows_front_window(*windows, rect);
}

}  // namespace corvane::host
