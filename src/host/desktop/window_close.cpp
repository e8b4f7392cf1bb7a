/*
 * Polls one window until it is no longer listed, its program blocks it with a dialog, or the time
 * limit passes. A dialog is looked for only while the window is disabled, so an owned window that
 * leaves it usable does not count as a question.
 */
#include "desktop/window_close.hpp"

#include "desktop/window_list.hpp"

namespace corvane::host {
namespace {

// A shown window the program raised over `window`: one whose chain of owners ends at it.
std::optional<platform::WindowHandle> dialog_of(platform::TopLevelWindows& windows, platform::WindowHandle window) {
    for (const auto other : windows.list()) {
        if (other == window || !windows.visible(other)) continue;
        if (windows.root_owner(other) == window) return other;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WindowClose> watch_window_close(platform::TopLevelWindows& windows, platform::WindowHandle window,
                                              const CloseWatchTimes& times, const WaitClock& clock) {
    const auto start = clock.now();
    if (!is_listed_window(windows, window)) return std::nullopt;
    WindowClose result;
    while (true) {
        if (!windows.enabled(window)) {
            if (const auto dialog = dialog_of(windows, window)) {
                result = {.window = *dialog, .asks_first = true};
                break;
            }
        }
        // Tested after the look and before the sleep, so even a limit of zero looks once.
        if (clock.now() - start >= times.limit) {
            result = {.window = window, .asks_first = false};
            break;
        }
        clock.sleep(times.poll);
        if (!is_listed_window(windows, window)) return std::nullopt;
    }
    // Asked of the original window, even when the result names the dialog.
    result.responsive = !windows.hung(window);
    return result;
}

}  // namespace corvane::host
