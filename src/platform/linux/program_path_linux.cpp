#include "corvane/platform/program_path.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

Result<std::filesystem::path> own_program_path() {
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code) return fail(system_error(code).context("could not learn this program's own path"));
    return path;
}

Result<std::filesystem::path> started_program_path_of(ProcessId process) {
    // The mark the kernel gives a process's exe link once its file is no longer reached by its name.
    constexpr std::string_view kReplaced = " (deleted)";
    const auto link = fmt::format("/proc/{}/exe", process);
    std::error_code code;
    auto path = std::filesystem::read_symlink(link, code);
    if (code) return fail(system_error(code).context("could not learn the program's path"));
    if (!path.native().ends_with(kReplaced)) return path;
    // A file may really be named so: then the name reaches the program's own file.
    struct stat own {};
    struct stat named {};
    if (::stat(link.c_str(), &own) == 0 && ::stat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
        own.st_ino == named.st_ino) {
        return path;
    }
    auto text = path.native();
    text.resize(text.size() - kReplaced.size());
    return std::filesystem::path(std::move(text));
}

Result<std::filesystem::path> started_program_path() { return started_program_path_of(current_process_id()); }

// Linux programs carry no extension.
std::string program_file_name(std::string_view stem) { return std::string(stem); }

bool running_program_removable() { return true; }

}  // namespace corvane::platform
