#include "corvane/platform/desktop_theme.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sys/inotify.h>
#include <unistd.h>

#include "linux/owned_descriptor.hpp"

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

namespace {

class InotifyThemeWatch final : public ThemeWatch {
public:
    InotifyThemeWatch(UiLoop& loop, OwnedDescriptor fd, std::function<void()> changed)
        : loop_(loop), fd_(std::move(fd)), changed_(std::move(changed)) {
        loop_.watch(fd_.get(), [this] { drain(); });
    }
    ~InotifyThemeWatch() override { loop_.unwatch(fd_.get()); }

private:
    void drain() {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        while (::read(fd_.get(), buffer, sizeof buffer) > 0) any = true;
        if (any) changed_();
    }

    UiLoop& loop_;
    OwnedDescriptor fd_;
    std::function<void()> changed_;
};

}  // namespace

std::unique_ptr<ThemeWatch> ThemeWatch::start(UiLoop& loop, std::function<void()> changed) {
    const auto file = gtk_settings_file();
    if (!file) return nullptr;
    OwnedDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) return nullptr;
    // The folder, not the file: editors and settings tools replace the file by a rename.
    if (::inotify_add_watch(fd.get(), file->parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
        return nullptr;
    }
    return std::make_unique<InotifyThemeWatch>(loop, std::move(fd), std::move(changed));
}

}  // namespace corvane::platform
