#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "corvane/base/error.hpp"
#include "corvane/platform/plain_file.hpp"
#include "drop_folder.hpp"

// `update`'s side of the drop folder: the build handed to the service under names of this run's
// own (the user's id and a new random tag), which no other run, of this user or another, has; or,
// for a service that does not take such names, under the shared names, which every service reads.
namespace corvane::update {

// Copies the open program (from its first byte: the file whose SHA-256 was checked, read again
// rather than opened again by name) into the folder under the hand-over's program name, and
// refuses a copy that is not `sha256`; then writes the signature bytes under the temporary name
// and renames that to the signature file's name. Each file is made anew, with its mode set on the
// open file: a name that is taken, by anyone, is refused, never replaced, and a link is never
// followed. A user's own names are all taken before anything is written, the signature file's
// first (empty until the rename): nobody learns the tag before it is this run's. The shared names
// are taken in the order every service expects (the program, then the signature file whole). What
// it made goes again when it fails.
Status hand_over_update(platform::OpenFile& program, const std::string& sha256, const std::filesystem::path& folder,
                        const HandOverNames& names, std::span<const std::uint8_t> signature_bytes);

// Why a hand-over cannot have its names: a file under one of them (another user's, which the drop
// folder's sticky bit lets only its owner replace, or one of this user's, from another run), and
// what becomes of it.
std::optional<Error> names_held(const std::filesystem::path& folder, const HandOverNames& names);

// How often new own names are tried when another user takes one of them first.
inline constexpr std::size_t kMostOwnNameTries = 8;

// Hands the build over under new names of this run's own.
Result<HandOverNames> hand_over_build(platform::OpenFile& program, const std::string& sha256,
                                      const std::filesystem::path& folder, std::span<const std::uint8_t> signature_bytes);

// Hands the build over under the shared names, when nobody holds one of them.
Status hand_over_shared(platform::OpenFile& program, const std::string& sha256, const std::filesystem::path& folder,
                        std::span<const std::uint8_t> signature_bytes);

}  // namespace corvane::update
