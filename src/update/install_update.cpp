/*
 * Brings a program to a downloaded release in one of two ways, chosen by where the program stands.
 * One that stands elsewhere than an installation is swapped here: the download is checked while it
 * is copied to a staged file in the same folder, the present program is kept under a second name,
 * and the staged file then takes its place. For an installed one, that program is run with
 * `update` and the two downloaded paths, and its output becomes the error when it fails. A program
 * that already matches the release is left alone.
 */
#include "corvane/update/install_update.hpp"

#include <chrono>

#include <fmt/format.h>

#include "corvane/base/utf8.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/update/program_place.hpp"
#include "corvane/update/update_manifest.hpp"
#include "program_files.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoServiceSignature =
    "this release has no service signature: the Corvane service would not install it";

// Compares plain ASCII values, so no byte of a multi-byte UTF-8 character counts as blank and the
// locale plays no part.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Error not_replaced(const fs::path& program) {
    return Error(fmt::format("{} is not an installed {}: it is not replaced", program.string(), program_file_name()));
}

}  // namespace

// Makes one line of a command's error text: leading "Error: " marks go, and each run of blanks
// becomes one space. "Error: cannot open\n  the file\n" gives "cannot open the file"; blank input
// gives an empty text.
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

namespace {

// Deletes the program an update before moved aside; one that cannot go (still running) moves to
// a name of its own.
Status clear_earlier_program(const fs::path& old) {
    std::error_code code;
    // Without an error code, false means that nothing had the name, which is as good as a
    // deletion.
    if (fs::remove(old, code) || !code) return {};
    std::error_code looked;
    (void)fs::symlink_status(old, looked);
    if (looked) return {};
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The time in the name keeps programs set aside at different seconds apart.
    const auto aside = old.parent_path() / platform::program_file_name(fmt::format("corvane.old.{}", seconds));
    fs::rename(old, aside, code);
    if (code) return fail(platform::system_error(code).context("the program of the update before is in the way"));
    return {};
}

}  // namespace

Status swap_program(const fs::path& program, platform::OpenFile& new_program, const Release& release) {
    const auto folder = program.parent_path();
    const auto old = folder / platform::program_file_name("corvane.old");
    const auto staged_path = folder / platform::program_file_name("corvane.new");
    // The name must be free before the present program is kept under it below.
    if (auto cleared = clear_earlier_program(old); !cleared) return cleared;

    const auto cannot = [&](Error cause) {
        return fail(std::move(cause).context(fmt::format("could not replace {}", program.string())));
    };
    auto mode = program_mode(program);
    if (!mode) return cannot(std::move(mode.error()));
    auto staged = StagedFile::create(staged_path, *mode);
    if (!staged) return cannot(std::move(staged.error()));
    // What is put in place is what was checked: the download is read once, checked and copied in
    // the same pass.
    if (auto checked = check_file_hash(new_program, release.sha256, release.size, &staged->file()); !checked) {
        // A mismatch is the download's fault, so it is reported without the words about replacing;
        // the installed name has not been touched yet.
        if (checked.error().kind == FeedError::Kind::Mismatch) return fail(checked.error().to_error());
        return cannot(checked.error().to_error());
    }
    if (auto kept = keep_aside(program, old); !kept) return cannot(std::move(kept.error()));
    if (auto placed = staged->put_in_place(program); !placed) {
        std::error_code ignored;
        // Takes the kept name away again; a failure here is ignored so that the error reported is
        // the one from placing the file.
        fs::remove(old, ignored);
        return cannot(std::move(placed.error()));
    }
    return {};
}

Status install_update(const Release& release, const DownloadedRelease& downloaded, const fs::path& program,
                      const std::optional<fs::path>& install_folder) {
    // A program that cannot be read counts as not matching, and the install goes on.
    if (check_file_hash(program, release.sha256, release.size)) return {};
    const auto place = installed_program_state(program, install_folder);
    if (place == ProgramPlace::OtherName) return fail(not_replaced(program));
    if (place == ProgramPlace::Installed && !release.sig) return fail(std::string(kNoServiceSignature));
    if (place == ProgramPlace::Elsewhere) {
        auto file = platform::open_plain_file(downloaded.program);
        if (!file) return fail(FeedError::io(file.error().error.message()).to_error());
        return swap_program(program, *file, release);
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
