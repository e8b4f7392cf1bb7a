#pragma once

#include <cstdint>
#include <optional>

// The desktop's light or dark theme, as Windows keeps it under HKCU's
// "Software\Microsoft\Windows\CurrentVersion\Themes\Personalize": one value for the apps and
// one for the taskbar. Linux: GTK's settings file (gtk-3.0/settings.ini under the user's
// configuration folder) and its "gtk-application-prefer-dark-theme", which answers for both.
namespace corvane::platform {

enum class ThemeValue { AppsUseLightTheme, SystemUsesLightTheme };

// The value (non-zero: light), or none when the desktop does not say.
std::optional<std::uint32_t> read_theme_value(ThemeValue value);

}  // namespace corvane::platform
