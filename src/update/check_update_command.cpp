/*
 * Runs the update check as a command: it picks the source and channel, fetches the manifest,
 * reports a newer release, and works out how this program would be replaced. Without --install it
 * stops at that report; with it, the release is downloaded and installed. Each step runs only if
 * the one before succeeded, and the download folder lives until the command returns.
 */
#include "corvane/update/check_update_command.hpp"

#include <fmt/format.h>

#include "corvane/update/install_update.hpp"
#include "corvane/update/program_place.hpp"
#include "corvane/update/update_feed.hpp"
#include "corvane/update/update_source.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// Deletes the download folder on every way out of the command, early returns included. The error
// code overload keeps a failed removal from throwing out of the destructor.
struct RemovedWithCommand {
    fs::path folder;
    ~RemovedWithCommand() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

}  // namespace

Status check_update(Words args, const CheckUpdateParts& parts, std::ostream& out) {
    out << fmt::format("This is Corvane {} (build {}).\n", kVersionText, parts.this_build);
    const auto service = option_value(args, "--service");
    auto source = update_source(service ? *service : parts.default_service_url);
    // Having no source is an answer and not a failure, so the command explains itself and returns
    // success.
    if (!source) {
        out << "A developer's build (built without CORVANE_BUILD) does not update. To try it, set CORVANE_UPDATE_URL\n"
               "to a service, and CORVANE_UPDATE_KEY to the public key its manifest is signed with.\n";
        return {};
    }
    // The option overrides the channel the source came with; without it that one stays.
    if (const auto channel = option_value(args, "--channel")) {
        if (*channel == "release") {
            source->channel = UpdateChannel::Release;
        } else if (*channel == "dev") {
            source->channel = UpdateChannel::Dev;
        } else {
            return fail("--channel is release or dev, not {}", *channel);
        }
    }
    out << fmt::format("Looking at {} ({} channel)\n", source->base, channel_text(source->channel));
    // Flushed so that the line is seen before the fetch, which may take a while.
    out.flush();

    auto folder = update_download_path();
    if (!folder) return fail(std::move(folder.error()));
    // Declared before the fetch and the download, so the folder is still there while
    // install_update reads the downloaded file.
    const RemovedWithCommand removed{*folder};
    auto found = fetch_manifest(*source, *folder, parts.this_build);
    if (!found) return fail(std::move(found.error()));
    // Two layers: the outer result holds an error, the inner one is empty when there is no newer
    // build.
    if (!*found) {
        out << "Nothing newer there: this is up to date.\n";
        return {};
    }
    const Release& release = **found;
    out << fmt::format("Corvane {} (build {}) is there, and its manifest's signature is good.{}\n", release.version,
                       release.build, release.notes.empty() ? std::string() : " " + release.notes);
    out.flush();

    auto program = parts.own_program_path();
    if (!program) return fail(std::move(program.error()));
    const auto install_folder = parts.program_files_dir();
    // An unknown install folder does not end the command; it is passed on as none, both to the
    // state check here and to the installation.
    const std::optional<fs::path> folder_known = install_folder ? std::optional(*install_folder) : std::nullopt;
    std::string way;
    switch (installed_program_state(*program, folder_known)) {
        case ProgramPlace::Installed:
            // Tested before --install is looked at, so a plain check already fails for a release
            // the service would refuse.
            if (!release.sig) {
                return fail("this release has no service signature: the Corvane service would not install it");
            }
            way = "handed to the Corvane service, which checks its signature";
            break;
        case ProgramPlace::Elsewhere: way = "put in this program's place"; break;
        case ProgramPlace::OtherName:
            return fail("{} is not an installed {}: it is not replaced", program->string(), program_file_name());
    }
    // The place was judged first so that this report can name the way and the path; no program has
    // been downloaded yet.
    if (!has_flag(args, "--install")) {
        out << fmt::format("With --install it is fetched, checked and {}: {}\n", way, program->string());
        return {};
    }
    auto downloaded = download_artifact(*source, release, *folder);
    if (!downloaded) return fail(std::move(downloaded.error()));
    out << fmt::format("Fetched, and it is the program the release names. It is {}...\n", way);
    out.flush();
    // Gets the same program path and folder as the state check above, so both judge the same
    // place.
    if (auto installed = install_update(release, *downloaded, *program, folder_known); !installed) {
        return fail(std::move(installed.error()));
    }
    out << fmt::format("Installed: {} is Corvane {}. What is running now goes on as it is until it starts again.\n",
                       program->string(), release.version);
    return {};
}

}  // namespace corvane::update
