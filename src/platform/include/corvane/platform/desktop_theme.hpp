#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/platform/ui_loop.hpp"

// The desktop's light or dark theme, as Windows keeps it under HKCU's
// "Software\Microsoft\Windows\CurrentVersion\Themes\Personalize": one value for the apps and
// one for the taskbar. Linux: GTK's settings file (gtk-3.0/settings.ini under the user's
// configuration folder) and its "gtk-application-prefer-dark-theme", which answers for both;
// without it the desktop has GTK's default theme, which is light.
namespace corvane::platform {

enum class ThemeValue { AppsUseLightTheme, SystemUsesLightTheme };

// The value (non-zero: light), or none when the desktop does not say.
std::optional<std::uint32_t> read_theme_value(ThemeValue value);

// Tells a window that the desktop's settings may have changed (Windows broadcasts
// WM_SETTINGCHANGE). Linux: inotify on the folder of GTK's settings file, or on its nearest
// parent that exists until that folder is made; none when nothing can be watched. `changed` runs on the loop's thread; the watch ends with the
// object, which the loop must outlive.
class ThemeWatch {
public:
    virtual ~ThemeWatch() = default;
    static std::unique_ptr<ThemeWatch> start(UiLoop& loop, std::function<void()> changed);
};

}  // namespace corvane::platform
