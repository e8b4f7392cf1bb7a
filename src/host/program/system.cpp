/*
 * Answers the host's questions about its account, the start menu and system tools through the
 * platform layer.
 */
#include "corvane/host/system.hpp"

#include "corvane/platform/accounts.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/system_tools.hpp"

namespace corvane::host {

bool runs_as_local_system() { return platform::is_system_account(); }

std::optional<std::filesystem::path> start_menu_programs_dir(bool all_users) {
    return platform::start_menu_programs(all_users);
}

platform::ProcessCommand system_tool_path(std::string_view tool) {
    platform::ProcessCommand command;
    // Named with its folder, so no search path decides which tool runs.
    command.program = platform::system_tool_folder() / platform::executable_file_name(tool);
    return command;
}

}  // namespace corvane::host
