#include "corvane/update/install_update.hpp"

#include <chrono>

#include <fmt/format.h>

#include "corvane/base/utf8.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/update/program_place.hpp"
#include "corvane/update/update_manifest.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoServiceSignature =
    "this release has no service signature: the Corvane service would not install it";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Error not_replaced(const fs::path& program) {
    return Error(fmt::format("{} is not an installed {}: it is not replaced", program.string(), program_file_name()));
}

}  // namespace

std::string update_command_complaint(std::string_view standard_error) {
    const auto text = utf8_lossy(standard_error);
    std::string_view rest = text;
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    while (rest.starts_with("Error: ")) rest.remove_prefix(7);
    std::string joined;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_blank(rest[i])) ++i;
        const auto start = i;
        while (i < rest.size() && !is_blank(rest[i])) ++i;
        if (i > start) {
            if (!joined.empty()) joined += ' ';
            joined.append(rest.substr(start, i - start));
        }
    }
    return joined;
}

Status swap_program(const fs::path& program, const fs::path& new_program) {
    const auto folder = program.parent_path();
    const auto old = folder / platform::program_file_name("corvane.old");
    const auto staged = folder / platform::program_file_name("corvane.new");

    std::error_code code;
    if (!fs::remove(old, code) && code) {
        std::error_code looked;
        (void)fs::symlink_status(old, looked);
        if (!looked) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            const auto aside = folder / platform::program_file_name(fmt::format("corvane.old.{}", seconds));
            std::error_code renamed;
            fs::rename(old, aside, renamed);
            if (renamed) {
                return fail(platform::system_error(renamed).context("the program of the update before is in the way"));
            }
        }
    }

    const auto failed = [&](std::error_code error) -> Status {
        std::error_code ignored;
        fs::remove(staged, ignored);
        return fail(platform::system_error(error).context(fmt::format("could not replace {}", program.string())));
    };
    fs::copy_file(new_program, staged, fs::copy_options::overwrite_existing, code);
    if (code) return failed(code);
    fs::rename(program, old, code);
    if (code) return failed(code);
    fs::rename(staged, program, code);
    if (code) {
        std::error_code ignored;
        fs::rename(old, program, ignored);
        return failed(code);
    }
    return {};
}

Status install_update(const Release& release, const DownloadedRelease& downloaded, const fs::path& program,
                      const std::optional<fs::path>& install_folder) {
    if (check_file_hash(program, release.sha256, release.size)) return {};
    const auto place = installed_program_state(program, install_folder);
    if (place == ProgramPlace::OtherName) return fail(not_replaced(program));
    if (place == ProgramPlace::Installed && !release.sig) return fail(std::string(kNoServiceSignature));
    if (place == ProgramPlace::Elsewhere) {
        // Checked again right before it takes the program's place.
        if (auto checked = check_file_hash(downloaded.program, release.sha256, release.size); !checked) {
            return fail(checked.error().to_error());
        }
        return swap_program(program, downloaded.program);
    }
    if (!downloaded.signature) return fail(std::string(kNoServiceSignature));
    const auto ran = platform::run_process_for_output(platform::ProcessCommand{
        .program = program,
        .args = {"update", downloaded.program.string(), downloaded.signature->string()},
        .no_window = true,
        .errors_only = true,
    });
    if (!ran) return fail(ran.error().context("could not start `corvane update`"));
    if (ran->exit_code == 0) return {};
    // The service may have put the release in place even though the wait for its answer failed.
    if (check_file_hash(program, release.sha256, release.size)) return {};
    return fail(update_command_complaint(ran->standard_output));
}

}  // namespace corvane::update
