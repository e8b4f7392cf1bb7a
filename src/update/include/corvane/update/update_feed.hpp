#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/update/update_source.hpp"

// Bytes from the update feed to this PC. Every transfer is the system's own curl, run with fixed
// words (no shell) and a size and a time limit per file. The feed's layout under the source's
// base (which ends in "/v1/updates/"):
//
//   {base}manifest.json, {base}manifest.sig            release channel
//   {base}dev/manifest.json, {base}dev/manifest.sig    dev channel
//   {base}files/{name}                                 release files of every channel
namespace corvane::update {

inline constexpr std::uint64_t kMostManifestBytes = 1048576;
inline constexpr std::uint64_t kMostManifestSignatureBytes = 4096;
inline constexpr std::uint64_t kMostReleaseSignatureBytes = 4096;
inline constexpr std::uint64_t kShortTransferSeconds = 60;
inline constexpr std::uint64_t kProgramTransferSeconds = 1800;

// A newer release of this platform, as the manifest names it.
struct Release {
    std::string version{};
    std::string notes{};
    std::string file{};
    std::string sha256{};
    std::optional<std::string> plist{};
    std::optional<std::string> sig{};
    std::uint64_t size = 0;
    std::uint64_t build = 0;
    friend bool operator==(const Release&, const Release&) = default;
};

// The release's files in the download folder: the program, checked against the manifest, and
// its update signature file when the release has one (checked by the service when it installs).
struct DownloadedRelease {
    std::filesystem::path program{};
    std::optional<std::filesystem::path> signature{};
};

// The curl program: the system's tool folder's "curl".
std::filesystem::path curl_program();

// Fetches the URL into the output file (deleted first, so no earlier file survives a failed
// transfer, then made anew by this process) with at most `largest` bytes and `seconds` of time.
// The bytes pass through this process, which stops curl at the limit whether or not the server
// said the length; curl ends too when the calling thread ends. Fails with "could not start curl",
// "could not fetch {url}: the answer is larger than {largest} bytes" or "could not fetch {url}:
// {curl's complaint}", and then leaves no output file.
Status curl_fetch(std::string_view url, const std::filesystem::path& output, std::uint64_t largest,
                  std::uint64_t seconds);

// A new, empty folder "corvane-update-" and six random characters for one check's downloads, in
// the user's own temporary place, for this user alone (create_private_temporary_folder): no other
// user can make it first, look into it or change what is downloaded there. The check removes it.
Result<std::filesystem::path> update_download_path();

// The channel's prefix of the feed: the base for "release", "{base}dev/" for "dev".
std::string channel_prefix(const UpdateSource& source);

// Fetches and verifies the channel's manifest; gives the release for this platform when its
// build is newer than `this_build`, none when nothing newer is there.
Result<std::optional<Release>> fetch_manifest(const UpdateSource& source, const std::filesystem::path& folder,
                                              std::uint64_t this_build);
inline Result<std::optional<Release>> fetch_manifest(const UpdateSource& source, const std::filesystem::path& folder) {
    return fetch_manifest(source, folder, build_number());
}

// Fetches the release's program (checked against the manifest) and its signature file.
Result<DownloadedRelease> download_artifact(const UpdateSource& source, const Release& release,
                                            const std::filesystem::path& folder);

}  // namespace corvane::update
