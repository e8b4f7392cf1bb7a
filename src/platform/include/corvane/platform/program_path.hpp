#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// The full path of the running program's own file.
Result<std::filesystem::path> own_program_path();

// A program file's name on this system from its stem: "corvane" is "corvane.exe" on Windows
// and "corvane" on Linux, "corvane.old" is "corvane.old.exe" and "corvane.old".
std::string program_file_name(std::string_view stem);

// Whether the running program's own file may be deleted while it runs: Windows keeps it open
// until the program ends; Linux unlinks it, and the program runs on from its open inode.
bool running_program_removable();

}  // namespace corvane::platform
