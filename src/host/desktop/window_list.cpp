/*
 * Turns the desktop's top-level windows into entries a client can browse. collect_window_infos
 * takes the handles, displays and focused window once into a WindowListing, and next_window_info
 * then walks it, skipping what is no program window or has no title. Titles, names and displays
 * are read only as each window's turn comes, so they can be newer than the list of handles.
 * is_listed_window puts the same two tests to a single handle, after checking that it still
 * exists.
 */
#include "desktop/window_list.hpp"

#include "desktop/window_rules.hpp"

namespace corvane::host {
namespace {

bool has_visible_character(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos;
}

// What the program calls itself: a store app's frame by its title; any other window by its
// program file's description, else the file's name.
std::string program_name(platform::TopLevelWindows& windows, platform::WindowHandle window,
                         const std::string& title) {
    // Windows draws the frames of store apps from one shared host process, whose file would give
    // them all the same name.
    if (windows.class_name(window) == "ApplicationFrameWindow") return title;
    const auto process = windows.process_id(window);
    if (!process) return {};
    const auto image = windows.process_image_path(*process);
    if (!image || image->empty()) return {};
    // Trailing NULs must go before the test: has_visible_character would take one for visible, and
    // a blank description would win over the file's name.
    if (auto description = windows.file_description(*image)) {
        while (!description->empty() && description->back() == '\0') description->pop_back();
        if (has_visible_character(*description)) return *description;
    }
    return program_file_stem(*image);
}

std::optional<std::uint32_t> display_of(platform::TopLevelWindows& windows, platform::WindowHandle window,
                                        std::span<const platform::Monitor> displays) {
    const auto monitor = monitor_of_window(windows, window);
    if (!monitor) return std::nullopt;
    // All four edges must match, so a window whose monitor is missing from the list, or was
    // resized since the list was taken, gets no id.
    for (const auto& display : displays) {
        if (display.left == monitor->left && display.top == monitor->top && display.right == monitor->right &&
            display.bottom == monitor->bottom)
            return display.id;
    }
    return std::nullopt;
}

}  // namespace

std::string program_file_stem(std::string_view image_path) {
    const auto slash = image_path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
    // A dot at the very start is kept as part of the name: ".tool" stays ".tool", while "a.b.exe"
    // gives "a.b".
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

std::vector<WindowEntry> collect_window_infos(platform::TopLevelWindows& windows,
                                              std::span<const platform::Monitor> displays) {
    WindowListing listing;
    listing.windows = windows.list();
    listing.displays.assign(displays.begin(), displays.end());
    listing.focused = windows.foreground();
    // A dialog in front may not be listed itself; its root owner then carries the focus mark.
    if (listing.focused && !is_app_window(windows, *listing.focused))
        listing.focused = windows.root_owner(*listing.focused);
    std::vector<WindowEntry> entries;
    while (auto entry = next_window_info(windows, listing)) entries.push_back(std::move(*entry));
    return entries;
}

std::optional<WindowEntry> next_window_info(platform::TopLevelWindows& windows, WindowListing& listing) {
    while (listing.next < listing.windows.size()) {
        // The position moves on before the tests, so a skipped window is not looked at again.
        const auto window = listing.windows[listing.next++];
        if (!is_app_window(windows, window)) continue;
        auto title = windows.title(window);
        if (title.empty()) continue;
        WindowEntry entry;
        entry.app = program_name(windows, window, title);
        // Moved only after program_name has read it, since a store app's name is the title.
        entry.title = std::move(title);
        entry.display = display_of(windows, window, listing.displays);
        entry.window = window;
        entry.focused = listing.focused == window;
        entry.minimized = windows.minimized(window);
        return entry;
    }
    return std::nullopt;
}

bool is_listed_window(platform::TopLevelWindows& windows, platform::WindowHandle window) {
    return windows.exists(window) && is_app_window(windows, window) && !windows.title(window).empty();
}

}  // namespace corvane::host
