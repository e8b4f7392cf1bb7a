#pragma once

#include <filesystem>
#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/platform/plain_file.hpp"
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

// Puts the new program in the program's place, keeping the program as "corvane.old" (an older
// one that cannot go is renamed "corvane.old.{unix seconds}"). The new program is read once, from
// the open file, and copied beside the program only as far as it is the release (its size and
// SHA-256), with the program's mode; then the program gets its second name "corvane.old" and the
// copy takes its name in one rename. At every instant, a crash included, the program's name holds
// the whole old program or the whole new one; a failure leaves the program as it was.
Status swap_program(const std::filesystem::path& program, platform::OpenFile& new_program, const Release& release);

// The child's complaint as one line: leading white space and every leading "Error: " removed,
// the words joined by single blanks.
std::string update_command_complaint(std::string_view standard_error);

}  // namespace corvane::update
