#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/plain_file.hpp"
#include "corvane/update/update_folder.hpp"

// The names of a hand-over in the drop folder, where every user may add files and only a file's
// owner (or the system) may replace or remove it: a program, its signature file, and the
// signature file's temporary name, which is renamed to the signature file last.
//
//   shared  "corvane", "corvane.sig", "corvane.sig.tmp": what every build of the program reads;
//           whoever takes one of them first holds it until the file goes. This build's `update`
//           hands over under them only to a service that does not take a user's own names
//   own     "corvane.<user id>.<tag>", with ".sig" and ".sig.tmp" after it: one user's; the
//           watcher takes such a file only from the user its name carries, and the tag (16
//           random hexadecimal digits) is new for each `update`, which takes all three names
//           before it writes anything, so that nobody (not another `update` of the same user
//           either) has its names
//
// A hand-over is the files under its names of one owner: another user's file under one of them
// is no part of it, and is never judged or removed with it. Each hand-over is answered in a file
// of its own (`answer_name`).
namespace corvane::update {

// At most this many entries of the drop folder are looked at in one look, and at most this many
// of its names read (each looked at without following a link): anyone may fill it. The entries
// are shared out among the owners of its files, one hand-over of each in turn, so that one user's
// many files cost that user's hand-overs only, whatever names they bear (another user's own names
// too); a look that stops short of the last name, the next goes on from there.
inline constexpr std::size_t kMostDropEntries = 1000;
inline constexpr std::size_t kMostDropNames = 100 * kMostDropEntries;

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

// Whom a look shares the entries it looks at among: the owner of each entry, as the check of the
// entry finds it, whatever name it bears.
struct NameGroup {
    std::uint32_t owner = 0;

    friend auto operator<=>(const NameGroup&, const NameGroup&) = default;
};

// What one look at the drop folder leaves for the next: the reading of its names under way (one
// that stopped at `kMostDropNames`), which reading of the whole folder that is, and the group
// whose turn was the last when a look ran out of entries before each group had had one.
struct DropTurns {
    std::optional<std::filesystem::directory_iterator> reading{};
    std::uint64_t scan = 0;
    std::optional<NameGroup> stopped_at{};
};

// What one look found, each entry looked at without following a link.
struct DropListing {
    std::vector<DropEntry> files;                 // regular files under names their owners may use
    std::vector<DropEntry> odd;                   // anything else under such names
    std::vector<std::filesystem::path> unwanted;  // entries under no hand-over's name, or another user's
    std::uint64_t scan = 0;                       // the reading of the whole folder the names are of
    bool scan_ended = false;                      // and whether this look read its last names
};

// Called once for each name of a hand-over that a look reads: when it was first seen there, when
// it was (a hand-over seen before is looked at before those never seen).
using FirstSeenOf = std::function<std::optional<std::chrono::steady_clock::time_point>(const std::string& name)>;

// One look at the drop folder: up to `kMostDropNames` names read on from where the last look
// stopped, and of them up to `kMostDropEntries` entries looked at, one hand-over (or other name)
// of each group in turn, the group after the one `turns` stopped at first, and in each group
// those seen longest first.
DropListing look_at_drop_folder(const std::filesystem::path& folder, DropTurns& turns, const FirstSeenOf& first_seen_of);

// The name of the file the service answers a hand-over in: "update-result.json" for the shared
// names, which every build's `update` reads in the program folder, and
// "update-result.<user id>.<tag>.json" for a user's own, in the answers folder. Only the system
// writes either folder, and it answers under a user's own names only for files of that user's:
// nobody's hand-over is answered where another's `update` waits.
std::string answer_name(const HandOverNames& names);
// Where the hand-over is answered: the shared names in the program folder; a user's own in the
// answers folder (the machine's runtime folder), where a full program disk leaves the answer
// room, else in the program folder.
std::filesystem::path answer_path(const UpdatePlaces& places, const HandOverNames& names);
// Where a service of an earlier build answered a user's own names: in the program folder.
std::filesystem::path earlier_answer_path(const UpdatePlaces& places, const HandOverNames& names);
// Writes the hand-over's answer where it goes, readable by the owner of its files alone (by every
// user only when the owner is not known); failures are only logged.
void write_answer(const UpdatePlaces& places, const HandOverNames& names, std::optional<std::uint32_t> owner,
                  const Outcome& outcome);
// Whether the service answers users' own names in the answers folder, which its watcher makes as
// it starts: a service of an earlier build reads the shared names only, and takes a user's own
// away unanswered.
bool service_answers_own_names(const UpdatePlaces& places);
// Makes the answers folder, for the system's own files that every user may look into.
void make_answers_folder(const UpdatePlaces& places);
// At most this many answers of one user's own names are kept, the newest, and none longer than
// `kAnswersKeptFor`: one that nobody came for does not stay. A temporary file of an answer is
// left only by a write that was cut short, and goes after `kAnswerWritesTakeAtMost`.
inline constexpr std::size_t kMostAnswersOfAUser = 8;
inline constexpr std::chrono::minutes kAnswersKeptFor{10};
inline constexpr std::chrono::minutes kAnswerWritesTakeAtMost{1};
// Removes from the folder the answers to users' own names (and their temporary files) beyond
// those, and the shared names' temporary answer file left by a write cut short.
void prune_answers(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// A signature file of the drop folder, opened as a plain file (no link followed, a regular file
// only) and read to at most one byte more than a signature file may have, so that a larger one
// is refused as too large without being read further; with the owner of the file that was read.
struct DroppedSignature {
    std::string bytes{};
    std::uint32_t owner = 0;
};
std::expected<DroppedSignature, platform::PlainFileFailure> read_dropped_signature(const std::filesystem::path& path);

// Removes the request a pending update answers from the drop folder, should it still be there:
// the hand-over under those names whose signature file, read as a plain file, has that mark, and
// is its owner's (the one given, else whoever's it is); nothing judges it again. Another
// hand-over under the same names (the shared ones, taken again) stays.
void remove_answered_request(const std::filesystem::path& shared_folder, const HandOverNames& names,
                             std::optional<std::uint32_t> owner, std::string_view mark);

// Removes the hand-over's files that are the owner's, whatever they are (a link is removed as a
// link); another user's file under one of its names stays.
void remove_hand_over(const std::filesystem::path& shared_folder, const HandOverNames& names, std::uint32_t owner);

}  // namespace corvane::update
