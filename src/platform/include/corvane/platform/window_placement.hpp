#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the client window's corner mode needs of the window system beyond the GUI toolkit: the
// monitors with their work areas and scale, the pointer, and its own window's placement with the
// hints that make it a small always-on-top tool window. Coordinates are the screen's physical
// pixels. Every call is made on the window's thread; a call the window system refuses is ignored.
namespace corvane::platform {

// A rectangle of the screen in physical pixels, as x, y, width and height in f64: where
// monitors, work areas and the corner window lie while it flies between them.
struct ScreenArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

// One monitor: its device name, its whole area, the part windows may use (the work area) and its
// scale (effective DPI ÷ 96).
struct MonitorInfo {
    std::string name{};
    ScreenArea monitor{};
    ScreenArea work{};
    double scale = 1.0;
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

class MonitorInfoSource {
public:
    virtual ~MonitorInfoSource() = default;
    // Every monitor, in the window system's order; empty when none can be read.
    virtual std::vector<MonitorInfo> list_monitors() = 0;
    // The pointer on the screen, none when it cannot be read.
    virtual std::optional<std::array<double, 2>> cursor_position() = 0;
    // Whether the left and the right mouse buttons are both up now.
    virtual bool pointer_buttons_up() = 0;
};

// A window's placement as it was before it became a corner window: its rectangle, its maximised
// state and the hints that the corner window changes.
struct SavedPlacement {
    ScreenArea normal{};
    bool maximised = false;
    bool above = false;
    bool skip_taskbar = false;
    bool skip_pager = false;
    bool takes_focus = true;
    friend bool operator==(const SavedPlacement&, const SavedPlacement&) = default;
};

class WindowPlacement {
public:
    virtual ~WindowPlacement() = default;
    // The window's rectangle on the screen.
    virtual std::optional<ScreenArea> window_rect() = 0;
    // The placement to come back to; none when it cannot be read.
    virtual std::optional<SavedPlacement> save_placement() = 0;
    // Makes the window a corner window at `rect`: on top of others, out of the task bar, never
    // taking the focus.
    virtual void make_corner_window(const ScreenArea& rect) = 0;
    // Moves and sizes the window, keeping it on top, without taking the focus.
    virtual void place_topmost(const ScreenArea& rect) = 0;
    // The saved placement and hints again, and the window brought to the front with the focus.
    virtual void restore_placement(const SavedPlacement& saved) = 0;
};

// This system's: the X server that DISPLAY names, reached through Xlib (RandR monitors, the
// window manager's work area, EWMH hints). Null when the display cannot be opened.
std::shared_ptr<MonitorInfoSource> system_monitor_info();
std::shared_ptr<WindowPlacement> system_window_placement(std::uintptr_t native_window);

// A rectangle rounded to whole pixels and kept within the 32-bit range, NaN counting as 0.
std::array<std::int32_t, 4> whole_pixels(const ScreenArea& rect);

}  // namespace corvane::platform
