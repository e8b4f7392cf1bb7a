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

// A desktop whose settings say nothing, or nothing GTK reads as a yes, has GTK's default theme,
// Adwaita, which is light.
std::optional<std::uint32_t> read_theme_value(ThemeValue) {
    constexpr std::uint32_t kLight = 1;
    const auto path = gtk_settings_file();
    if (!path) return kLight;
    std::ifstream file(*path);
    std::string line;
    while (std::getline(file, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(std::string_view(line).substr(0, equals)) != "gtk-application-prefer-dark-theme") continue;
        const auto value = trimmed(std::string_view(line).substr(equals + 1));
        return value == "1" || value == "true" ? 0 : kLight;
    }
    return kLight;
}

namespace {

constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The folder nearest to the file that exists now: the file's own folder, or the closest of its
// parents (GTK's folder is made only when someone first changes a setting).
std::filesystem::path nearest_existing_folder(const std::filesystem::path& file) {
    auto folder = file.parent_path();
    std::error_code error;
    while (!std::filesystem::is_directory(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
    return folder;
}

// The name inside `folder` that leads down to `file`: the next folder of its path, or the file.
std::string path_step_toward(const std::filesystem::path& folder, const std::filesystem::path& file) {
    const auto rest = file.lexically_relative(folder);
    return rest.empty() ? std::string() : rest.begin()->string();
}

// Watches the settings file's folder; while it does not exist, the nearest parent that does,
// moving down as the folders are made (and up as they go), so that a theme set later is seen.
// The folder, not the file: editors and settings tools replace the file by a rename.
class InotifyThemeWatch final : public ThemeWatch {
public:
    InotifyThemeWatch(UiLoop& loop, OwnedDescriptor fd, std::filesystem::path file, std::function<void()> changed)
        : loop_(loop), fd_(std::move(fd)), file_(std::move(file)), changed_(std::move(changed)) {
        loop_.watch(fd_.get(), [this] { drain(); });
    }
    ~InotifyThemeWatch() override { loop_.unwatch(fd_.get()); }

    bool watch_nearest() {
        auto folder = nearest_existing_folder(file_);
        if (watch_ >= 0 && folder == folder_) return true;
        if (watch_ >= 0) ::inotify_rm_watch(fd_.get(), watch_);
        watch_ = ::inotify_add_watch(fd_.get(), folder.c_str(), kWatchedEvents);
        folder_ = std::move(folder);
        return watch_ >= 0;
    }

private:
    void drain() {
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        ssize_t got = 0;
        while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
            const auto step = path_step_toward(folder_, file_);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 || name == step) relevant = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (!relevant) return;
        watch_nearest();
        changed_();
    }

    UiLoop& loop_;
    OwnedDescriptor fd_;
    std::filesystem::path file_;
    std::filesystem::path folder_;
    int watch_ = -1;
    std::function<void()> changed_;
};

}  // namespace

std::unique_ptr<ThemeWatch> ThemeWatch::start(UiLoop& loop, std::function<void()> changed) {
    const auto file = gtk_settings_file();
    if (!file) return nullptr;
    OwnedDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) return nullptr;
    auto watch = std::make_unique<InotifyThemeWatch>(loop, std::move(fd), *file, std::move(changed));
    if (!watch->watch_nearest()) return nullptr;
    return watch;
}

}  // namespace corvane::platform
