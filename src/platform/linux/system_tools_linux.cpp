/*
 * Locates system tools under the system root's usr/bin; without a root the folder is a fixed
 * placeholder path, since the return type carries no error.
 */
#include "corvane/platform/system_tools.hpp"

#include "corvane/platform/known_folders.hpp"

namespace corvane::platform {

std::filesystem::path system_tool_folder() {
    auto root = system_root();
    if (!root) return "/nonexistent/corvane-no-system-folder";
    return *root / "usr/bin";
}

std::string executable_file_name(std::string_view tool) { return std::string(tool); }

bool runs_windows_driver_setups() { return false; }

}  // namespace corvane::platform
