#include "corvane/platform/known_folders.hpp"

#include "corvane/platform/environment.hpp"

namespace corvane::platform {

namespace {

// An XDG base folder: its variable when it holds an absolute path (relative ones are to be
// ignored), else the given folder under the home folder.
std::optional<std::filesystem::path> xdg_folder(std::string_view variable, std::string_view under_home) {
    if (auto value = environment_path(variable); value && value->is_absolute()) return value;
    if (auto home = environment_path("HOME"); home && home->is_absolute()) return *home / under_home;
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> system_root() {
    const auto root = environment_path("CORVANE_SYSTEM_ROOT");
    if (!root) return std::filesystem::path("/");
    if (!root->is_absolute()) return fail("CORVANE_SYSTEM_ROOT is not an absolute path: {}", root->string());
    return *root;
}

namespace {

Result<std::filesystem::path> under_system_root(std::string_view folder, std::string message) {
    auto root = with_context(system_root(), std::move(message));
    if (!root) return root;
    return *root / folder;
}

}  // namespace

Result<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingAppData:
            if (auto value = environment_path("APPDATA")) return *value;
            if (auto value = xdg_folder("XDG_CONFIG_HOME", ".config")) return *value;
            return fail("none of APPDATA, XDG_CONFIG_HOME and HOME is set");
        case KnownFolder::LocalAppData:
            if (auto value = environment_path("LOCALAPPDATA")) return *value;
            if (auto value = xdg_folder("XDG_DATA_HOME", ".local/share")) return *value;
            return fail("none of LOCALAPPDATA, XDG_DATA_HOME and HOME is set");
        case KnownFolder::ProgramData:
            if (auto value = environment_path("ProgramData")) return *value;
            return under_system_root("var/lib", "no folder for data of all users");
        case KnownFolder::ProgramFiles:
            if (auto value = environment_path("ProgramFiles")) return *value;
            return under_system_root("opt", "no folder for programs");
    }
    return fail("unknown folder");
}

std::optional<std::filesystem::path> start_menu_programs(bool all_users) {
    if (auto windows = environment_path(all_users ? "ProgramData" : "APPDATA")) {
        return *windows / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    }
    if (all_users) {
        auto root = system_root();
        if (!root) return std::nullopt;
        return *root / "usr/share/applications";
    }
    auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    return *data / "applications";
}

}  // namespace corvane::platform
