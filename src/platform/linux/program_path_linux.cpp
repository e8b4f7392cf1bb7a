#include "corvane/platform/program_path.hpp"

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

Result<std::filesystem::path> own_program_path() {
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code) return fail(system_error(code).context("could not learn this program's own path"));
    return path;
}

// Linux programs carry no extension.
std::string program_file_name(std::string_view stem) { return std::string(stem); }

bool running_program_removable() { return true; }

}  // namespace corvane::platform
