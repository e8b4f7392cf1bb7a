/*
 * Judges from a program's path alone whether it is the installed program, one of the same name
 * elsewhere, or one of another name, and clears away earlier programs that were moved aside next
 * to a copy elsewhere. Names and folders are compared without regard to ASCII letter case.
 */
#include "corvane/update/program_place.hpp"

#include <algorithm>

#include "corvane/platform/system_tools.hpp"

namespace corvane::update {

namespace {

// Only A to Z change; other bytes, such as those of accented letters in UTF-8, stay and must match
// exactly.
std::string ascii_lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// Compares part by part as written: links and ".." are not resolved.
bool same_folder_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::ranges::equal(a, b, [](const std::filesystem::path& x, const std::filesystem::path& y) {
        return ascii_lower(x.string()) == ascii_lower(y.string());
    });
}

bool is_moved_aside(const std::string& name) {
    // "corvane.old.3" matches by its prefix, "corvane.older" does not.
    return name.starts_with("corvane.old.") || name == platform::executable_file_name("corvane.old");
}

}  // namespace

std::string program_file_name() { return platform::executable_file_name("corvane"); }

ProgramPlace installed_program_state(const std::filesystem::path& program,
                                     const std::optional<std::filesystem::path>& install_folder) {
    const auto name = program.filename().string();
    if (name.empty() || ascii_lower(name) != ascii_lower(program_file_name())) return ProgramPlace::OtherName;
    const auto folder = program.parent_path();
    if (install_folder && !folder.empty() && same_folder_ignoring_case(folder, *install_folder)) {
        return ProgramPlace::Installed;
    }
    return ProgramPlace::Elsewhere;
}

void remove_old_programs(const std::filesystem::path& program, const std::optional<std::filesystem::path>& install_folder) {
    // The installed program's folder is left alone, and so is that of a program with another name.
    if (installed_program_state(program, install_folder) != ProgramPlace::Elsewhere) return;
    std::error_code code;
    // A folder that cannot be opened or read further just ends the loop. A file that cannot be
    // removed stays for a later call.
    for (std::filesystem::directory_iterator entries(program.parent_path(), code), end; !code && entries != end;
         entries.increment(code)) {
        if (!is_moved_aside(entries->path().filename().string())) continue;
        std::error_code ignored;
        if (entries->is_regular_file(ignored)) std::filesystem::remove(entries->path(), ignored);
    }
}

}  // namespace corvane::update
