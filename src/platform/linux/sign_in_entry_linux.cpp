/*
 * Keeps a program's start at sign-in as a desktop entry in the user's autostart folder. Setting
 * and removing both get the file from sign_in_entry_path, so the same name reaches the same entry
 * while the environment stays the same. The Exec line is built before anything is written, so a
 * failure there leaves an earlier entry as it was.
 */
#include "corvane/platform/sign_in_entry.hpp"

#include <fmt/format.h>

#include "corvane/platform/environment.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/desktop_entry.hpp"

namespace corvane::platform {

namespace {

Result<std::filesystem::path> autostart_folder() {
    // An unset or relative value is passed over and HOME is tried next.
    if (auto config = environment_path("XDG_CONFIG_HOME"); config && config->is_absolute()) return *config / "autostart";
    if (auto home = environment_path("HOME"); home && home->is_absolute()) return *home / ".config" / "autostart";
    return fail("neither XDG_CONFIG_HOME nor HOME says where the sign-in entries are");
}

// "My Tool" becomes "my-tool.desktop". Names that differ only in ASCII case, or in space against
// dash, share one file.
std::string entry_file_name(std::string_view name) {
    std::string file;
    for (const char c : name) {
        if (c == ' ') {
            file += '-';
        } else if (c >= 'A' && c <= 'Z') {
            file += static_cast<char>(c - 'A' + 'a');
        } else {
            file += c;
        }
    }
    return file + ".desktop";
}

}  // namespace

Result<std::filesystem::path> sign_in_entry_path(std::string_view name) {
    auto folder = autostart_folder();
    if (!folder) return folder;
    return *folder / entry_file_name(name);
}

Status set_sign_in_entry(std::string_view name, const std::filesystem::path& program, std::span<const std::string> words) {
    const auto path = sign_in_entry_path(name);
    if (!path) return fail(path.error());
    const auto exec = desktop_exec_line(program, words);
    if (!exec) return fail(exec.error());
    const auto text = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_string(name), *exec);
    return write_desktop_entry(*path, text);
}

Result<bool> remove_sign_in_entry(std::string_view name) {
    const auto path = sign_in_entry_path(name);
    if (!path) return fail(path.error());
    std::error_code code;
    // An entry that is not there gives false without an error, so removing twice succeeds.
    const bool removed = std::filesystem::remove(*path, code);
    if (code) return fail(system_error(code).context(fmt::format("could not remove {}", path->string())));
    return removed;
}

}  // namespace corvane::platform
