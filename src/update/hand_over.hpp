#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "corvane/base/error.hpp"
#include "corvane/platform/plain_file.hpp"
#include "drop_folder.hpp"

// `update`'s side of the drop folder: the build handed to the service under the shared names,
// which every service reads, or, when another user's file holds one of them, under names of this
// user's own, which only a service that reads those takes.
namespace corvane::update {

// Copies the open program (from its first byte: the file whose SHA-256 was checked, read again
// rather than opened again by name) into the folder under the hand-over's program name, and
// refuses a copy that is not `sha256`; then writes the signature bytes under the temporary name
// and renames that to the signature file's name. Each file is made anew with its mode set on the
// open file: a leftover of this user's goes first, a name someone else holds is refused, a link
// is never followed. A user's own names are all taken before anything is written, the signature
// file's first (empty until the rename): nobody learns the tag before it is this user's. What it
// made goes again when it fails.
Status hand_over_update(platform::OpenFile& program, const std::string& sha256, const std::filesystem::path& folder,
                        const HandOverNames& names, std::span<const std::uint8_t> signature_bytes);

// Why a hand-over cannot have its names: a file of another user's under one of them (the drop
// folder's sticky bit lets only its owner replace it), and what becomes of it.
std::optional<Error> held_by_another(const std::filesystem::path& folder, const HandOverNames& names);

// Removes this user's files of earlier hand-overs (its shared and its own names), so that the
// watcher never pairs an older signature file with a program still being copied.
void remove_own_leftovers(const std::filesystem::path& folder);

// A build handed over: under which names, and, when those are the user's own, why the shared
// ones were not.
struct HandedOver {
    HandOverNames names{};
    std::optional<Error> shared_held{};
};

// How often new own names are tried when another user takes one of them first.
inline constexpr std::size_t kMostOwnNameTries = 8;

// Removes this user's leftovers, then hands the build over under the shared names, or under new
// names of this user's own when another user holds a shared one.
Result<HandedOver> hand_over_build(platform::OpenFile& program, const std::string& sha256,
                                   const std::filesystem::path& folder, std::span<const std::uint8_t> signature_bytes);

}  // namespace corvane::update
