/*
 * Builds the texts that say which step failed, by putting the caller's path or pipe name into a
 * fixed sentence. The functions keep no state and touch nothing on disk, so a path need not exist
 * to be named.
 */
#include "state/error_context.hpp"

#include <fmt/format.h>

namespace corvane::host::context {

// The path alone is the whole context here; the functions below wrap theirs in a sentence.
std::string signature_file(const std::filesystem::path& path) { return path.string(); }

std::string read_signature_file(const std::filesystem::path& path) {
    return fmt::format("could not read the signature file {}", path.string());
}

std::string read_program(const std::filesystem::path& path) { return fmt::format("could not read {}", path.string()); }

// Both parameters are paths, so swapped arguments would still compile: the program comes first,
// then the signature file.
std::string not_the_program(const std::filesystem::path& program, const std::filesystem::path& signature_file) {
    return fmt::format("{} is not the program {} was made for", program.string(), signature_file.string());
}

std::string put_update(const std::filesystem::path& drop_folder) {
    return fmt::format("could not put the update in {}", drop_folder.string());
}

std::string open_input(const std::filesystem::path& path) { return fmt::format("could not open {}", path.string()); }

std::string create_output(const std::filesystem::path& path) {
    return fmt::format("could not create {}", path.string());
}

std::string write_file(const std::filesystem::path& path) { return fmt::format("could not write {}", path.string()); }

std::string start_installed(const std::filesystem::path& program) {
    return fmt::format("{} could not be started", program.string());
}

std::string make_control_pipe(std::string_view pipe_name) {
    return fmt::format("the control pipe {} could not be made", pipe_name);
}

// Nothing varies here: the text is always "--service-pid takes a process id".
std::string service_pid() { return fmt::format("{} takes a process id", "--service-pid"); }

std::string create_download_folder(const std::filesystem::path& folder) {
    return fmt::format("could not create {}", folder.string());
}

}  // namespace corvane::host::context
