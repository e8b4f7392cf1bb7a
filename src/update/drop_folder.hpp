#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/plain_file.hpp"

// The names of a hand-over in the drop folder, where every user may add files and only a file's
// owner (or the system) may replace or remove it: a program, its signature file, and the
// signature file's temporary name, which is renamed to the signature file last.
//
//   shared  "corvane", "corvane.sig", "corvane.sig.tmp": what every build of the program reads
//           and writes; whoever takes one of them first holds it until the file goes
//   own     "corvane.<user id>.<tag>", with ".sig" and ".sig.tmp" after it: one user's; the
//           watcher takes such a file only from the user its name carries, and the tag (16
//           random hexadecimal digits) is new for each hand-over, so that nobody can take its
//           names before its owner does
//
// A hand-over is the files under its names of one owner: another user's file under one of them
// is no part of it, and is never judged or removed with it.
namespace corvane::update {

// At most this many entries of the drop folder are looked at at once: anyone may fill it.
inline constexpr std::size_t kMostDropEntries = 1000;

enum class DropRole { Program, Signature, Temporary };

struct HandOverNames {
    std::optional<std::uint32_t> user{};  // none: the shared names
    std::string tag{};

    std::string name(DropRole role) const;
    std::string program() const { return name(DropRole::Program); }
    std::string signature() const { return name(DropRole::Signature); }
    std::string temporary() const { return name(DropRole::Temporary); }

    friend auto operator<=>(const HandOverNames&, const HandOverNames&) = default;
};

HandOverNames shared_hand_over();
// A user's own names, with a new random tag.
HandOverNames new_own_hand_over(std::uint32_t user);

// What a name of the drop folder is, when it is one of a hand-over's.
struct DropName {
    HandOverNames hand_over{};
    DropRole role = DropRole::Program;
};
std::optional<DropName> read_drop_name(std::string_view name);

// A hand-over as the drop folder shows it: its names and the owner of its files.
using HandOverKey = std::pair<HandOverNames, std::uint32_t>;

// An entry of the drop folder under a name of a hand-over.
struct DropEntry {
    std::filesystem::path path;
    std::string name;
    DropName what;
    platform::EntryFacts facts;
};

// What one look at the drop folder (at most `kMostDropEntries` of its entries) found, each entry
// looked at without following a link.
struct DropListing {
    std::vector<DropEntry> files;                 // regular files under names their owners may use
    std::vector<DropEntry> odd;                   // anything else under such names
    std::vector<std::filesystem::path> unwanted;  // entries under no hand-over's name, or another user's
};
DropListing list_drop_folder(const std::filesystem::path& folder);

// A signature file of the drop folder, opened as a plain file (no link followed, a regular file
// only) and read to at most one byte more than a signature file may have, so that a larger one
// is refused as too large without being read further; with the owner of the file that was read.
struct DroppedSignature {
    std::string bytes{};
    std::uint32_t owner = 0;
};
std::expected<DroppedSignature, platform::PlainFileFailure> read_dropped_signature(const std::filesystem::path& path);

// Removes the request a pending update answers from the drop folder (a signature file, read as a
// plain file, with that mark; its owner's program and temporary file beside it go too): nothing
// judges it again.
void remove_own_request(const std::filesystem::path& shared_folder, std::string_view mark);

// Removes the hand-over's files that are the owner's, whatever they are (a link is removed as a
// link); another user's file under one of its names stays.
void remove_hand_over(const std::filesystem::path& shared_folder, const HandOverNames& names, std::uint32_t owner);

}  // namespace corvane::update
