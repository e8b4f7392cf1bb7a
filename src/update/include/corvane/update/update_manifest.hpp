#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/plain_file.hpp"

// The update feed's signed manifest and the check of a downloaded release file against it. Pure
// checks: no networking, no choice of what is newer.
//
// `manifest.json` is signed as the exact bytes received; `manifest.sig` holds the 64-byte
// Ed25519 signature in standard base64 (white space around it ignored). The document is read
// only after its signature has been verified, first for its `format` (only 1 is known), then
// as the manifest:
//
//   { "format": 1, "channel": "release", "version": "0.2.8", "build": 11, "notes": "...",
//     "artifacts": { "<platform key>": { "file": "...", "sha256": "<64 lower-case hex>",
//                                        "size": 123, "plist": null, "sig": "..." } } }
//
// Keys not listed are ignored; a listed key given twice is an error, as is a missing required
// one; only white space may follow the document.
namespace corvane::update {

struct Artifact {
    std::string file{};
    std::string sha256{};
    std::uint64_t size = 0;
    std::optional<std::string> plist{};
    std::optional<std::string> sig{};
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Manifest {
    std::string channel{"release"};
    std::string version{};
    std::uint64_t build = 0;
    std::string notes{};
    std::map<std::string, Artifact> artifacts{};  // by platform key; a key given twice keeps the later
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Why a manifest or a release file was refused.
struct FeedError {
    enum class Kind { BadSignature, Format, Channel, Invalid, Mismatch, Io };

    Kind kind = Kind::BadSignature;
    std::uint64_t format = 0;  // Format
    std::string text{};        // Channel, Invalid, Mismatch, Io

    static FeedError bad_signature() { return {Kind::BadSignature}; }
    static FeedError unknown_format(std::uint64_t number) { return {Kind::Format, number}; }
    static FeedError channel(std::string text) { return {Kind::Channel, 0, std::move(text)}; }
    static FeedError invalid(std::string text) { return {Kind::Invalid, 0, std::move(text)}; }
    static FeedError mismatch(std::string text) { return {Kind::Mismatch, 0, std::move(text)}; }
    static FeedError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }

    // The text people see.
    std::string message() const;
    // The variant's name with its payload: `Format(2)`, `Channel("dev")`.
    std::string debug_text() const;
    Error to_error() const { return Error(message()); }

    friend bool operator==(const FeedError&, const FeedError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const FeedError& error) { return out << error.debug_text(); }
};

template <class T>
using FeedResult = std::expected<T, FeedError>;

// Verifies the signature over the bytes as received with the key (both base64, white space
// around them ignored), and only then reads the document and checks its channel, file names and
// digests.
FeedResult<Manifest> verify_manifest(std::span<const std::uint8_t> manifest, std::string_view signature,
                                     std::string_view key, std::string_view channel);

// Whether the file is exactly `size` bytes with that SHA-256 (letter case ignored). Reads at
// most one 64 KiB piece past `size`, however large the file is.
FeedResult<void> check_file_hash(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size);

// The same check on an open file, from where it is read now. With `copy`, every piece that is
// checked is written to it as well, so that the file checked and the file copied are one: no
// second opening by name, which someone could have given another file meanwhile.
FeedResult<void> check_file_hash(platform::OpenFile& file, std::string_view sha256, std::uint64_t size,
                                 platform::OpenFile* copy);

// A release file name: not empty, not beginning with ".", only ASCII letters, digits, ".", "_"
// and "-". Nothing else can name a file under the feed's "files/" or in the download folder.
bool is_release_file_name(std::string_view name);

}  // namespace corvane::update
