#pragma once

#include <optional>
#include <span>
#include <string>

#include "corvane/platform/process.hpp"

namespace corvane::platform {

// Ends at once, by force, every running copy of the program on this machine whose program file
// has one of these names (executable_file_name), except this process and the spared one.
// Windows runs the system's taskkill for each name, filtered by the two process ids. Linux ends
// (SIGKILL) the processes whose executable file has the name, also once that file was replaced
// or deleted, and that see the same machine: the same CORVANE_SYSTEM_ROOT as this process, or
// none on both sides, so that copies running for another system root (tests, scratch trees) are
// never touched. What cannot be ended, or not be looked at, keeps running; nothing is reported.
void end_program_copies(std::span<const std::string> file_names, std::optional<ProcessId> spared);

}  // namespace corvane::platform
