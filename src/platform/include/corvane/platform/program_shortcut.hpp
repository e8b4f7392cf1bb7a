#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

// A shortcut that the desktop's menu of programs lists and that opens a program with no words.
// Windows: a shell link "<name>.lnk" in a Programs folder of the Start menu. Linux: a desktop
// entry "<name in lower case>.desktop" in an applications folder (start_menu_programs,
// known_folders.hpp), which the menus of desktops that follow the XDG rules list.
namespace corvane::platform {

// The shortcut's file name for a name ("Corvane" gives "Corvane.lnk" or "corvane.desktop").
std::string program_shortcut_file_name(std::string_view name);

// Writes the shortcut file, replacing one of that path: it opens the target in the target's
// folder, and shows the name and the description.
Status write_program_shortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                              std::string_view name, std::string_view description);

}  // namespace corvane::platform
