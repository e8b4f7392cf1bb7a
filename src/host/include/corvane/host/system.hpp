#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/platform/process.hpp"

// The process's account and the system places the commands use.
namespace corvane::host {

// Whether this process runs as LocalSystem (root on Linux). Any failure to tell answers false.
bool runs_as_local_system();

// The Start menu's Programs folder, for all users or for the current user, or none.
std::optional<std::filesystem::path> start_menu_programs_dir(bool all_users);

// A command for one of the system's own tools (reg, taskkill, pnputil, ...): the program in
// the system tool folder, never looked up along PATH, with no arguments, flags or standard
// streams set yet. Never fails: a missing system folder shows when the command cannot start.
platform::ProcessCommand system_tool_path(std::string_view tool);

}  // namespace corvane::host
