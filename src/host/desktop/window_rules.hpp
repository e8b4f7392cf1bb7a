#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/input_injection.hpp"
#include "corvane/platform/top_level_windows.hpp"

// The desktop's top-level windows the way a person at the PC sees them: which count as
// programs, which one is in front and on which monitor, where the keyboard goes when the client
// looks at another display, bringing a window forward although the system guards the
// foreground, and keeping the task switcher on the monitor looked at. Callers run these on
// blocking threads.
namespace corvane::host {

// Hands key records to the input injector and waits (a bounded time) until the system took them.
using SubmitKeys = std::function<void(std::vector<platform::InputRecord>)>;

// Through the process's own injector thread.
void submit_keys_and_wait(std::vector<platform::InputRecord> keys);

// "0x" and the window's number in lower-case hexadecimal, as log lines write windows.
std::string window_text(platform::WindowHandle window);

// Shown, no tool window, not cloaked, not the desktop, and either marked as a program window or
// neither owned nor kept from the keyboard.
bool is_app_window(platform::TopLevelWindows& windows, platform::WindowHandle window);

// The whole rectangle of the monitor the window is on; a minimised window counts where it goes
// back to.
std::optional<platform::ScreenRect> monitor_of_window(platform::TopLevelWindows& windows,
                                                      platform::WindowHandle window);

struct FrontWindow {
    platform::WindowHandle window;
    platform::ScreenRect monitor;

    friend bool operator==(const FrontWindow&, const FrontWindow&) = default;
};

// The window with the keyboard and its monitor; none when it is minimised, hidden, the desktop,
// or on no monitor.
std::optional<FrontWindow> front_window(platform::TopLevelWindows& windows);

// When the client looks at another monitor, the keyboard goes to the front program window there
// (else to that monitor's taskbar), unless the window that has it fills its own monitor.
void keyboard_follows_front_window(platform::TopLevelWindows& windows, const platform::ScreenRect& looked_at,
                                   const SubmitKeys& submit_keys = submit_keys_and_wait);

// While Alt is held with the task switcher in front, centres the switcher on the monitor looked
// at; true when the switcher is in front with Alt held.
bool move_task_switcher(platform::TopLevelWindows& windows, const platform::ScreenRect& looked_at);

// Restores the window (and its minimised root owner) and gives it the keyboard, by force and
// with Alt typed twice when the system refuses it plainly; gives its monitor afterwards, or none
// when it is no window.
std::optional<platform::ScreenRect> bring_window_to_front(platform::TopLevelWindows& windows,
                                                          platform::WindowHandle window,
                                                          const SubmitKeys& submit_keys = submit_keys_and_wait);

}  // namespace corvane::host
