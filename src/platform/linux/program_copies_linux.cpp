#include "corvane/platform/program_copies.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include <signal.h>
#include <unistd.h>

#include "corvane/platform/environment.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kRootVariable = "CORVANE_SYSTEM_ROOT=";

std::optional<ProcessId> process_number(const std::string& name) {
    ProcessId id = 0;
    const auto end = name.data() + name.size();
    const auto [at, error] = std::from_chars(name.data(), end, id);
    if (error != std::errc() || at != end || id == 0) return std::nullopt;
    return id;
}

// The file name of the process's executable; the kernel marks one that was replaced or removed
// since it started with " (deleted)", and that copy still runs the program.
std::optional<std::string> executable_name(const std::filesystem::path& process) {
    std::error_code code;
    const auto executable = std::filesystem::read_symlink(process / "exe", code);
    if (code) return std::nullopt;
    auto name = executable.filename().native();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name;
}

// The system root a process was started with, as its environment names it.
struct StartedRoot {
    bool readable = false;              // the environment could be read
    std::optional<std::string> root{};  // CORVANE_SYSTEM_ROOT; none when unset or empty
};

StartedRoot system_root_of(const std::filesystem::path& process) {
    std::ifstream in(process / "environ", std::ios::binary);
    if (!in) return {};
    const std::string environment(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return {};
    std::size_t at = 0;
    while (at < environment.size()) {
        const auto end = std::min(environment.find('\0', at), environment.size());
        const std::string_view entry(environment.data() + at, end - at);
        if (entry.starts_with(kRootVariable)) {
            const auto value = entry.substr(kRootVariable.size());
            // An empty value leaves the root where it is, as an unset one does.
            if (value.empty()) return {.readable = true};
            return {.readable = true, .root = std::string(value)};
        }
        at = end + 1;
    }
    return {.readable = true};
}

}  // namespace

void end_program_copies(std::span<const std::string> file_names, std::optional<ProcessId> spared) {
    const auto own_root = environment_path("CORVANE_SYSTEM_ROOT");
    const std::optional<std::string> own_root_text = own_root ? std::optional(own_root->native()) : std::nullopt;
    const auto own = static_cast<ProcessId>(::getpid());
    std::error_code code;
    for (std::filesystem::directory_iterator entries("/proc", code), end; !code && entries != end; entries.increment(code)) {
        const auto id = process_number(entries->path().filename().native());
        if (!id || *id == own || (spared && *id == *spared)) continue;
        const auto name = executable_name(entries->path());
        if (!name || std::ranges::find(file_names, *name) == file_names.end()) continue;
        const auto root = system_root_of(entries->path());
        if (!root.readable || root.root != own_root_text) continue;
        (void)::kill(static_cast<pid_t>(*id), SIGKILL);
    }
}

}  // namespace corvane::platform
