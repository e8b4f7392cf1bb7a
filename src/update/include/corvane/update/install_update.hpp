#pragma once

#include <filesystem>
#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/update/update_feed.hpp"

// A downloaded and checked release in place of the running program: a program outside the
// service's install folder swaps itself; the service's installed program is handed to the
// service with `corvane update` and the release's signature file.
namespace corvane::update {

// Installs the release for the running program. Nothing is done when the program already is the
// release; a program of another name, or the installed program and a release without a service
// signature, is refused before anything changes.
Status install_update(const Release& release, const DownloadedRelease& downloaded, const std::filesystem::path& program,
                      const std::optional<std::filesystem::path>& install_folder);

// Moves the program aside as "corvane.old" (an older one that cannot go is renamed
// "corvane.old.{unix seconds}") and puts a copy of the new program under its name, putting the
// old one back when that fails.
Status swap_program(const std::filesystem::path& program, const std::filesystem::path& new_program);

// The child's complaint as one line: leading white space and every leading "Error: " removed,
// the words joined by single blanks.
std::string update_command_complaint(std::string_view standard_error);

}  // namespace corvane::update
