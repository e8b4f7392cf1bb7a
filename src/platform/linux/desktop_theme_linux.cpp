#include "corvane/platform/desktop_theme.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace corvane::platform {

namespace {

std::optional<std::filesystem::path> gtk_settings_file() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return std::filesystem::path(config) / "gtk-3.0" / "settings.ini";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".config" / "gtk-3.0" / "settings.ini";
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::uint32_t> read_theme_value(ThemeValue) {
    const auto path = gtk_settings_file();
    if (!path) return std::nullopt;
    std::ifstream file(*path);
    std::string line;
    while (std::getline(file, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(std::string_view(line).substr(0, equals)) != "gtk-application-prefer-dark-theme") continue;
        const auto value = trimmed(std::string_view(line).substr(equals + 1));
        if (value == "1" || value == "true") return 0;
        if (value == "0" || value == "false") return 1;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace corvane::platform
