/*
 * Fetches a release over HTTP in two stages and hands it on only when it has passed its checks.
 * fetch_manifest downloads the manifest and its signature, verifies them with the source's key,
 * and yields a Release only if that is newer and has an artifact for this platform.
 * download_artifact then takes that Release and fetches the program, whose size and hash must
 * match. Both go through curl_fetch and write into a folder the caller supplies, which nothing
 * here removes.
 */
#include "corvane/update/update_feed.hpp"

#include <fmt/format.h>

#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/piped_process.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/platform/system_tools.hpp"
#include "corvane/update/signature_file.hpp"
#include "corvane/update/update_manifest.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

// The path is built from the system tool folder instead of a bare name, so the search path does
// not decide which curl runs.
std::filesystem::path curl_program() {
    return platform::system_tool_folder() / platform::executable_file_name("curl");
}

// On success output holds the whole answer, at most largest bytes; after a failed transfer the
// partial file is removed. seconds limits the whole transfer, not just the connection.
Status curl_fetch(std::string_view url, const fs::path& output, std::uint64_t largest, std::uint64_t seconds) {
    std::error_code ignored;
    // A file left by an earlier fetch into the same folder would otherwise stand in the way of
    // creating a new one.
    fs::remove(output, ignored);
    // curl would read a word that begins with "-" as one of its options, not as the address.
    if (url.starts_with('-')) return fail("could not fetch {}: that is not an address", url);
    // The output is this process's own new file, never one that someone put there, nor a link.
    auto file = platform::create_new_file(output, fs::perms::owner_read | fs::perms::owner_write);
    if (!file) return fail(std::move(file.error()).context(fmt::format("could not fetch {}", url)));
    // Fixed words, no shell: the URL is one argument whatever it holds, and only HTTPS and HTTP
    // are fetched. curl's own size limit holds only where the server gives the length first, so
    // its output comes through this process, which ends the transfer at the limit.
    const std::vector<std::string> words{"--silent", "--show-error", "--fail", "--proto", "=https,http",
                                         "--max-filesize", std::to_string(largest), "--max-time",
                                         std::to_string(seconds), "--output", "-", std::string(url)};
    std::uint64_t taken = 0;
    std::optional<Error> write_failure;
    const auto ran = platform::run_process_piped(curl_program(), words, [&](std::span<const std::uint8_t> piece) {
        // taken never exceeds largest, so the subtraction cannot wrap. With largest 100 and taken
        // 90, a piece of 10 bytes is written and one of 11 ends the transfer with none of it
        // written.
        if (piece.size() > largest - taken) return false;
        taken += piece.size();
        if (auto written = file->write_all(piece); !written) {
            write_failure = std::move(written.error());
            return false;
        }
        return true;
    });
    // Closed before any removal, since Windows may refuse to delete an open file. The result is
    // kept and looked at last, because a write error can first show itself here.
    const auto closed = file->close();
    const auto failed = [&](Error error) {
        std::error_code ignored_too;
        fs::remove(output, ignored_too);
        return fail(std::move(error));
    };
    if (!ran) return failed(ran.error().context("could not start curl"));
    // A failed write also ends the transfer by returning false, so it must be tested before
    // stopped; otherwise a full disk would be reported as an answer that is too large.
    if (write_failure) return failed(std::move(*write_failure).context(fmt::format("could not fetch {}", url)));
    if (ran->stopped) return failed(Error(fmt::format("could not fetch {}: the answer is larger than {} bytes", url, largest)));
    if (ran->exit_code != 0) {
        const std::string said = utf8_lossy(ran->standard_error);
        return failed(Error(fmt::format("could not fetch {}: {}", url, trim_ascii_whitespace(said))));
    }
    if (!closed) return failed(closed.error().context(fmt::format("could not fetch {}", url)));
    return {};
}

Result<fs::path> update_download_path() {
    return platform::create_private_temporary_folder("corvane-update-");
}

// The release channel sits at the base itself, others in a folder below it. The base must end with
// a slash, as none is added: pkg/ with channel text next gives pkg/next/.
std::string channel_prefix(const UpdateSource& source) {
    if (source.channel == UpdateChannel::Release) return source.base;
    return fmt::format("{}{}/", source.base, channel_text(source.channel));
}

// An empty optional means there is nothing to install, which is not an error; a failed fetch, read
// or check is.
Result<std::optional<Release>> fetch_manifest(const UpdateSource& source, const fs::path& folder,
                                              std::uint64_t this_build) {
    const auto prefix = channel_prefix(source);
    const auto manifest_url = fmt::format("{}manifest.json", prefix);
    const auto manifest_path = folder / "manifest.json";
    const auto signature_path = folder / "manifest.sig";
    if (auto got = curl_fetch(manifest_url, manifest_path, kMostManifestBytes, kShortTransferSeconds); !got) {
        return fail(std::move(got.error()));
    }
    if (auto got = curl_fetch(fmt::format("{}manifest.sig", prefix), signature_path, kMostManifestSignatureBytes,
                              kShortTransferSeconds);
        !got) {
        return fail(std::move(got.error()));
    }
    auto manifest = platform::read_file_if_present(manifest_path);
    if (!manifest) return fail(std::move(manifest.error()));
    auto signature = platform::read_file_if_present(signature_path);
    if (!signature) return fail(std::move(signature.error()));
    // A missing file is a plain empty value to the reader, but both were just written, so here it
    // is an error.
    if (!*manifest || !*signature) {
        return fail(platform::system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    if (!is_valid_utf8(**signature)) return fail("{} is not text", signature_path.string());

    // Nothing in the manifest is used before this succeeds, not even the build number.
    auto verified = verify_manifest(text_bytes(**manifest), **signature, source.key, channel_text(source.channel));
    if (!verified) return fail(verified.error().to_error().context(manifest_url));
    // Build numbers decide; version texts are for people.
    if (this_build >= verified->build) return std::optional<Release>{};
    // A newer build may lack an artifact for this platform; that counts as no update.
    const auto artifact = verified->artifacts.find(std::string(kPlatformKey));
    if (artifact == verified->artifacts.end()) return std::optional<Release>{};
    const auto& a = artifact->second;
    return std::optional(Release{
        .version = verified->version,
        .notes = verified->notes,
        .file = a.file,
        .sha256 = a.sha256,
        .plist = a.plist,
        .sig = a.sig,
        .size = a.size,
        .build = verified->build,
    });
}

// Files come from one folder under the base, not from the channel's prefix, so channels share
// them. The signature path is set only if the release names one.
Result<DownloadedRelease> download_artifact(const UpdateSource& source, const Release& release, const fs::path& folder) {
    // A release that did not come through the manifest check never names a path of its own.
    if (!is_release_file_name(release.file) || (release.sig && !is_release_file_name(*release.sig))) {
        return fail(FeedError::invalid("file name").to_error());
    }
    const auto program_name = platform::program_file_name("corvane");
    DownloadedRelease downloaded{.program = folder / program_name};
    if (auto got = curl_fetch(fmt::format("{}files/{}", source.base, release.file), downloaded.program, release.size,
                              kProgramTransferSeconds);
        !got) {
        return fail(std::move(got.error()));
    }
    // The size given to curl_fetch is only an upper limit, so a short or altered program is caught
    // here, before the signature is fetched.
    if (auto checked = check_file_hash(downloaded.program, release.sha256, release.size); !checked) {
        return fail(checked.error().to_error());
    }
    if (release.sig) {
        const auto signature = folder / (program_name + ".sig");
        if (auto got = curl_fetch(fmt::format("{}files/{}", source.base, *release.sig), signature,
                                  kMostReleaseSignatureBytes, kShortTransferSeconds);
            !got) {
            return fail(std::move(got.error()));
        }
        downloaded.signature = signature;
    }
    return downloaded;
}

}  // namespace corvane::update
