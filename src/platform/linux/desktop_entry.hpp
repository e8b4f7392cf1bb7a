#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

// Desktop entry files (the freedesktop.org Desktop Entry Specification, version 1.5) as the
// sign-in entry and the program shortcut write them.
namespace corvane::platform {

// A value of the string type (Name, Comment, Path): backslashes, line ends and tabs escaped.
std::string desktop_string(std::string_view text);

// The value of an Exec key that runs the program with exactly these words: every word between
// double quotes, with the characters the quoting rule reserves escaped, then the string type's
// escapes, and "%" doubled so that no word is taken for a field code. A word that is not text or
// holds another control character cannot be written and fails.
Result<std::string> desktop_exec_line(const std::filesystem::path& program, std::span<const std::string> words);

// Writes the file whole (a reader sees the old entry or the new one), readable by everyone, so
// that a system-wide entry serves every user's menu.
Status write_desktop_entry(const std::filesystem::path& path, std::string_view text);

}  // namespace corvane::platform
