#include "desktop/window_rules.hpp"

#include <future>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "desktop/input_injector.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

constexpr std::uint16_t kVkMenu = 0x12;
constexpr std::uint16_t kAltScanCode = 0x38;

bool is_desktop_class(const std::string& name) { return name == "Progman" || name == "WorkerW"; }

bool is_taskbar_class(const std::string& name) { return name == "Shell_TrayWnd" || name == "Shell_SecondaryTrayWnd"; }

bool is_task_switcher_class(const std::string& name) {
    return name == "TaskSwitcherWnd" || name == "MultitaskingViewFrame" || name == "XamlExplorerHostIslandWindow";
}

bool covers(const platform::ScreenRect& window, const platform::ScreenRect& monitor) {
    return window.left <= monitor.left && window.top <= monitor.top && window.right >= monitor.right &&
           window.bottom >= monitor.bottom;
}

bool on_monitor(platform::TopLevelWindows& windows, platform::WindowHandle window, const platform::ScreenRect& monitor) {
    return monitor_of_window(windows, window) == monitor;
}

// Alt pressed and let go twice: the system then counts this process as the one the user last
// typed into, and lets it hand the foreground on.
std::vector<platform::InputRecord> alt_twice() {
    const platform::KeyboardInput down{.virtual_key = kVkMenu, .scan_code = kAltScanCode};
    const platform::KeyboardInput up{.virtual_key = kVkMenu, .scan_code = kAltScanCode,
                                     .flags = platform::KeyboardInput::kKeyUp};
    return {down, up, down, up};
}

}  // namespace

void submit_keys_and_wait(std::vector<platform::InputRecord> keys) {
    const auto services = process_input_services();
    auto done = std::make_unique<std::promise<void>>();
    auto finished = done->get_future();
    services.thread->submit(InjectRequest{InjectRequest::Inputs{.inputs = std::move(keys), .done = std::move(done)}});
    finished.wait_for(services.times.reply_wait);
}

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

std::optional<FrontWindow> front_window(platform::TopLevelWindows& windows) {
    const auto window = windows.foreground();
    if (!window || windows.minimized(*window) || !windows.visible(*window)) return std::nullopt;
    if (is_desktop_class(windows.class_name(*window))) return std::nullopt;
    const auto monitor = monitor_of_window(windows, *window);
    if (!monitor) return std::nullopt;
    return FrontWindow{*window, *monitor};
}

void keyboard_follows_front_window(platform::TopLevelWindows& windows, const platform::ScreenRect& looked_at,
                                   const SubmitKeys& submit_keys) {
    if (const auto front = windows.foreground()) {
        const auto monitor = monitor_of_window(windows, *front);
        if (monitor == looked_at) return;
        const auto rect = windows.window_rect(*front);
        if (monitor && rect && covers(*rect, *monitor) && !is_desktop_class(windows.class_name(*front))) {
            log::info(kToplevelLog, "windows: the window in front fills its monitor; the keyboard stays with it");
            return;
        }
    }
    const auto all = windows.list();
    std::optional<platform::WindowHandle> chosen;
    for (const auto window : all) {
        if (is_app_window(windows, window) && !windows.minimized(window) && on_monitor(windows, window, looked_at)) {
            chosen = window;
            break;
        }
    }
    if (!chosen) {
        for (const auto window : all) {
            if (is_taskbar_class(windows.class_name(window)) && on_monitor(windows, window, looked_at)) {
                chosen = window;
                break;
            }
        }
    }
    if (!chosen) return;
    log::info(kToplevelLog, "windows: the keyboard goes to window {}, on the monitor looked at", window_text(*chosen));
    bring_window_to_front(windows, *chosen, submit_keys);
}

bool move_task_switcher(platform::TopLevelWindows& windows, const platform::ScreenRect& looked_at) {
    const auto switcher = windows.foreground();
    if (!switcher || !is_task_switcher_class(windows.class_name(*switcher))) return false;
    if (!windows.alt_held()) return false;
    if (monitor_of_window(windows, *switcher) == looked_at) return true;
    const auto rect = windows.window_rect(*switcher);
    if (!rect) return false;
    const std::int32_t width = rect->right - rect->left;
    const std::int32_t height = rect->bottom - rect->top;
    // Integer division rounds toward zero, as the centring wants.
    const std::int32_t x = looked_at.left + (looked_at.right - looked_at.left - width) / 2;
    const std::int32_t y = looked_at.top + (looked_at.bottom - looked_at.top - height) / 2;
    if (x == rect->left && y == rect->top) return true;
    const auto moved = windows.move_window(*switcher, x, y);
    if (moved)
        log::info(kToplevelLog, "windows: the task switcher is brought to the monitor looked at, at ({}, {})", x, y);
    else
        log::info(kToplevelLog, "windows: the task switcher stays on its monitor: {}", moved.error());
    return true;
}

std::optional<platform::ScreenRect> bring_window_to_front(platform::TopLevelWindows& windows,
                                                          platform::WindowHandle window,
                                                          const SubmitKeys& submit_keys) {
    if (!windows.exists(window)) return std::nullopt;
    if (windows.minimized(window)) windows.restore(window);
    const auto root = windows.root_owner(window);
    if (root != window && windows.minimized(root)) windows.restore(root);
    const auto in_front = [&] { return windows.foreground() == window; };
    windows.set_foreground(window);
    if (!in_front()) windows.force_foreground(window);
    if (!in_front() && submit_keys) {
        submit_keys(alt_twice());
        windows.set_foreground(window);
    }
    if (!in_front()) log::warn(kToplevelLog, "windows: the window manager did not let window {} to the front", window_text(window));
    return monitor_of_window(windows, window);
}

}  // namespace corvane::host
