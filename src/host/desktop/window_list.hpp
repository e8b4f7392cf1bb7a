#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/monitors.hpp"
#include "corvane/platform/top_level_windows.hpp"

// The program windows a client may browse: their titles, program names and displays, in the
// order the desktop stacks them, front first.
namespace corvane::host {

struct WindowEntry {
    std::string title;
    std::string app;  // possibly empty
    std::optional<std::uint32_t> display;  // the id of the display the window is on
    platform::WindowHandle window;
    bool focused = false;
    bool minimized = false;

    friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// Where a listing stands: the windows not yet looked at, the displays, and the window that
// counts as focused.
struct WindowListing {
    std::vector<platform::WindowHandle> windows;
    std::size_t next = 0;
    std::vector<platform::Monitor> displays;
    std::optional<platform::WindowHandle> focused;
};

// Every program window with a title. Never fails: facts that cannot be read stay empty.
std::vector<WindowEntry> collect_window_infos(platform::TopLevelWindows& windows,
                                              std::span<const platform::Monitor> displays);

// The entry of the next remaining window that gives one; none at the end.
std::optional<WindowEntry> next_window_info(platform::TopLevelWindows& windows, WindowListing& listing);

// The window exists, counts as a program's window and has a title.
bool is_listed_window(platform::TopLevelWindows& windows, platform::WindowHandle window);

// The program file's name without its last extension ("C:\Apps\Notes.exe" gives "Notes").
std::string program_file_stem(std::string_view image_path);

}  // namespace corvane::host
