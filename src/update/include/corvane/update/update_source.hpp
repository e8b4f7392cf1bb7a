#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What this build is (version, build number, the key of its update feed) and where it looks
// for updates.
namespace corvane::update {

// The version text for people ("0.2.7") and the build text, fixed when the program is built
// (empty for a developer's build).
extern const std::string_view kVersionText;
extern const std::string_view kBuildText;

// The key of this platform's program in an update manifest: "windows-x64" for the Windows
// build, "linux-x64" for this one.
extern const std::string_view kPlatformKey;

// A build text as a number: white space trimmed at both ends, then an unsigned 64-bit decimal
// number with at most one leading "+"; anything else (empty, "-", a point, letters, beyond 64
// bits) gives 0, a developer's build. Every reader of the build number uses this one rule.
std::uint64_t build_number_from_text(std::string_view text);

// This program's build number.
std::uint64_t build_number();

enum class UpdateChannel { Release, Dev };

// "release" or "dev".
std::string_view channel_text(UpdateChannel channel);

// Where and how to look for updates.
struct UpdateSource {
    std::string base;  // the feed's base URL, always ending in "/v1/updates/"
    std::string key;   // the manifest signer's public key in base64, exactly as set
    UpdateChannel channel = UpdateChannel::Release;
};

// The update source for a signalling service URL, from CORVANE_UPDATE_URL, CORVANE_UPDATE_KEY
// and CORVANE_UPDATE_CHANNEL (a value that is not text counts as unset) and this build; none for
// a developer's build without CORVANE_UPDATE_URL, which looks for updates only where told to.
std::optional<UpdateSource> update_source(std::string_view service_url);

// The trimmed built-in update key that a service install may adopt; none for a developer's
// build and for a build that carries the marker key.
std::optional<std::string> built_in_update_key();

// "Corvane {version} (build {n})", "(dev build)" for build number 0, followed by " dev channel"
// when there is an update source and it follows the dev channel. No line end.
std::string version_line();

}  // namespace corvane::update
