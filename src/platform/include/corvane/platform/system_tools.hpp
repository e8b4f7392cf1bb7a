#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform {

// The folder of the system's own tools (Windows: the system folder, System32; Linux:
// <system root>/usr/bin). Tools are always run from here, never found along PATH. When the
// folder cannot be learned the answer is a path that does not exist, so the failure shows
// when the tool cannot start.
std::filesystem::path system_tool_folder();

// A tool's program file name: the name with ".exe" on Windows, the name itself on Linux.
std::string executable_file_name(std::string_view tool);

// Whether this system runs a Windows driver's setup program (VB-CABLE's): Linux cannot.
bool runs_windows_driver_setups();

}  // namespace corvane::platform
