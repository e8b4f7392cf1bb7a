#pragma once

#include <optional>
#include <ostream>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"

// `install` keeps a host running from a fixed program folder: as the system's service (the
// default, for an administrator) or, with --user, from the user's sign-in on. `uninstall` undoes
// either. Both print their steps for people on `out`.
namespace corvane::host {

// The `install` command with the words after "install"; the spared process is the one that
// must survive the ending of the other copies (the window that asked for the installation).
Status install(Words args, std::optional<platform::ProcessId> spared, std::ostream& out);

// The hidden `setup [PID]`, which the window runs elevated to set the service up: `install` with
// no words, sparing the window's process, with everything it prints going to "setup.log" in
// the program folder. Gives the process's exit code; a failure of the install ends in the line
// "Error: " with the error and its causes, the last line of the log.
int setup_command(Words args);

// The `uninstall` command; it takes no words.
Status uninstall(std::ostream& out);

}  // namespace corvane::host
