/*
 * Writes the desktop entry that starts a program from a desktop's menu, and derives the entry's
 * file name from a program's name.
 */
#include "corvane/platform/program_shortcut.hpp"

#include <fmt/format.h>

#include "corvane/base/utf8.hpp"
#include "linux/desktop_entry.hpp"

namespace corvane::platform {

std::string program_shortcut_file_name(std::string_view name) {
    std::string file;
    // Lowers ASCII letters whatever the locale and leaves the bytes of other UTF-8 characters as
    // they are: "My Tool" gives "my tool.desktop".
    for (const char c : name) file += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return file + ".desktop";
}

Status write_program_shortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                              std::string_view name, std::string_view description) {
    const auto exec = desktop_exec_line(target, {});
    if (!exec) return fail(exec.error());
    const auto folder = target.parent_path().native();
    // Checked before anything is written, since a desktop entry is UTF-8 text and the folder
    // becomes its Path line. A target that is a bare file name has no folder, and the line is left
    // out.
    if (!is_valid_utf8(folder)) return fail("the program's folder has a name that is not text");
    // Network and RemoteAccess place it where a desktop's menu keeps remote-desktop programs.
    const auto text = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec={}\n"
        "{}"
        "Terminal=false\n"
        "Categories=Network;RemoteAccess;\n",
        desktop_string(name), desktop_string(description), *exec,
        folder.empty() ? std::string() : fmt::format("Path={}\n", desktop_string(folder)));
    return write_desktop_entry(shortcut, text);
}

}  // namespace corvane::platform
