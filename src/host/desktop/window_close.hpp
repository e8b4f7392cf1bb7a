#pragma once

#include <chrono>
#include <optional>

#include "corvane/platform/top_level_windows.hpp"
#include "desktop/wait_clock.hpp"

// What became of a window that was just asked to close.
namespace corvane::host {

struct WindowClose {
    platform::WindowHandle window;  // the window to bring forward: a dialog the program raised, or the window itself
    bool asks_first = false;  // the program showed a dialog instead of closing
    bool responsive = false;  // the window's program answers

    friend bool operator==(const WindowClose&, const WindowClose&) = default;
};

struct CloseWatchTimes {
    Clock::duration poll = std::chrono::milliseconds(40);
    // A program that neither closed nor asked by then is taken to keep its window.
    Clock::duration limit = std::chrono::milliseconds(800);
};

// Looks at the window until it is gone (none), its program shows a dialog it owns while the
// window waits for it, or the time is up. Blocks the calling thread.
std::optional<WindowClose> watch_window_close(platform::TopLevelWindows& windows, platform::WindowHandle window,
                                              const CloseWatchTimes& times = {}, const WaitClock& clock = {});

}  // namespace corvane::host
