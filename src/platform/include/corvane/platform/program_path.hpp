#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::platform {

// The full path of the running program's own file.
Result<std::filesystem::path> own_program_path();

// The path this program was started from: its own file's path while the file has that name, and
// the same path once another file has taken the name (a program replaced while it runs, as an
// update does), where it now starts that other program. What a program starts again, or starts
// its children from, is this: the kernel's name for a replaced file (Linux: the path followed by
// " (deleted)") names nothing that can be started.
Result<std::filesystem::path> started_program_path();
// The same of another process of this system.
Result<std::filesystem::path> started_program_path_of(ProcessId process);

// A program file's name on this system from its stem: "corvane" is "corvane.exe" on Windows
// and "corvane" on Linux, "corvane.old" is "corvane.old.exe" and "corvane.old".
std::string program_file_name(std::string_view stem);

// Whether the running program's own file may be deleted while it runs: Windows keeps it open
// until the program ends; Linux unlinks it, and the program runs on from its open inode.
bool running_program_removable();

}  // namespace corvane::platform
