#pragma once

#include <optional>
#include <string>

#include "corvane/platform/top_level_windows.hpp"

// The desktop's top-level windows the way a person at the PC sees them: which count as
// programs, which monitor a window is on, and bringing one to the front. Callers run these on
// blocking threads.
namespace corvane::host {

// "0x" and the window's number in lower-case hexadecimal, as log lines write windows.
std::string window_text(platform::WindowHandle window);

// Shown, no tool window, not cloaked, not the desktop, and either marked as a program window or
// neither owned nor kept from the keyboard.
bool is_app_window(platform::TopLevelWindows& windows, platform::WindowHandle window);

// The whole rectangle of the monitor the window is on; a minimised window counts where it goes
// back to.
std::optional<platform::ScreenRect> monitor_of_window(platform::TopLevelWindows& windows,
                                                      platform::WindowHandle window);

// Restores the window (and its minimised root owner) and gives it the keyboard; gives its
// monitor afterwards, or none when it is no window.
std::optional<platform::ScreenRect> bring_window_to_front(platform::TopLevelWindows& windows,
                                                          platform::WindowHandle window);

}  // namespace corvane::host
