#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

// The current user's entry that starts a program whenever that user signs in. Windows keeps it
// as a value of HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding the command line;
// Linux as an XDG autostart desktop entry, which every desktop that follows the XDG rules starts
// at sign-in: "<XDG_CONFIG_HOME, else ~/.config>/autostart/<name>.desktop", the name in lower
// case with its blanks as hyphens ("Corvane Host" gives "corvane-host.desktop").
namespace corvane::platform {

// Where the entry of that name is kept.
Result<std::filesystem::path> sign_in_entry_path(std::string_view name);

// Adds the entry, or replaces the one of that name: the program started with these words.
Status set_sign_in_entry(std::string_view name, const std::filesystem::path& program, std::span<const std::string> words);

// Removes the entry: whether there was one (one that is not there is no error).
Result<bool> remove_sign_in_entry(std::string_view name);

}  // namespace corvane::platform
