#include "desktop/window_rules.hpp"

#include <fmt/format.h>

#include "corvane/base/log.hpp"

namespace corvane::host {
namespace {

constexpr std::string_view kTarget = "corvane::toplevel";

bool is_desktop_class(const std::string& name) { return name == "Progman" || name == "WorkerW"; }

}  // namespace

std::string window_text(platform::WindowHandle window) { return fmt::format("0x{:x}", window.value); }

bool is_app_window(platform::TopLevelWindows& windows, platform::WindowHandle window) {
    if (!windows.visible(window)) return false;
    const auto style = windows.style(window);
    if (style.tool_window) return false;
    if (!style.app_window && (style.no_activate || windows.owner(window))) return false;
    if (windows.cloaked(window).value_or(false)) return false;
    return !is_desktop_class(windows.class_name(window));
}

std::optional<platform::ScreenRect> monitor_of_window(platform::TopLevelWindows& windows,
                                                      platform::WindowHandle window) {
    if (!windows.minimized(window)) return windows.monitor_of(window);
    const auto restored = windows.restored_rect(window);
    if (!restored) return std::nullopt;
    return windows.monitor_of_rect(*restored);
}

std::optional<platform::ScreenRect> bring_window_to_front(platform::TopLevelWindows& windows,
                                                          platform::WindowHandle window) {
    if (!windows.exists(window)) return std::nullopt;
    if (windows.minimized(window)) windows.restore(window);
    const auto root = windows.root_owner(window);
    if (root != window && windows.minimized(root)) windows.restore(root);
    windows.set_foreground(window);
    if (windows.foreground() != window)
        log::warn(kTarget, "windows: Windows did not let window {} to the front", window_text(window));
    return monitor_of_window(windows, window);
}

}  // namespace corvane::host
