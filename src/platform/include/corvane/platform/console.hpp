#pragma once

#include <filesystem>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// Whether this process has a console (terminal) that was made for it alone, so that giving it
// up closes nothing anybody else uses. On Linux: the terminal's session is led by this
// process, as when a terminal window was started to run it.
bool console_is_ours_alone();

// Gives up the console, so that closing it or its hang-up no longer reaches this process.
// On Linux: leaves the terminal's session (setsid); a process that leads its process group
// cannot, and ignores the hang-up signal instead. Never fails.
void detach_console();

// Points this process's standard output and standard error at the file (made empty first), so
// that everything printed from here on, by this process and the children that share its
// streams, goes into it. Fails with "could not write {}" and the reason.
Status send_standard_streams_to(const std::filesystem::path& file);

}  // namespace corvane::platform
