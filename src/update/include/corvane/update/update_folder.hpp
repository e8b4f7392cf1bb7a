#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/update/signature_file.hpp"

// The service's signed-update path on disk:
//
//   name                where                       content
//   update-key.json     the service's host folder   the PC's update key, a JSON string
//   update-seq.json     the service's host folder   the last installed sequence number
//   update-pending.json the service's host folder   an update on its way, until it is answered
//   update.lock         the service's host folder   held while the program folder changes for one
//   update-result.json  the program folder          the service's answer (`Outcome`) to a
//                                                   hand-over under the shared names
//   update-result.<user id>.<tag>.json
//                       the answers folder          its answer to one under a user's own names
//                       (the machine's runtime folder, which a full program disk does not reach;
//                       a service of an earlier build answered them in the program folder)
//   update/             the program folder          a program and its signature file, dropped
//                                                   by any user (`corvane update`)
//
// The host folder is the system's and the administrators' alone, so the key and the number can
// only change by their hand. The drop folder is the opposite: on Linux it is root's, mode 1777,
// so any user may put anything in it at any moment, and only a file's owner (or root) may
// replace or remove it. A hand-over goes there under the shared names, or, where another user's
// file holds one of those, under names of the user's own that carry the user's id and a random
// tag. Nothing read from it is trusted for what it is: the watcher opens its files without
// following links, takes regular files only, a file under a user's own names only from that
// user, and hashes the program while copying it into the host folder, where nobody else can
// change it; the copy that was hashed is the one installed.
namespace corvane::update {

inline constexpr std::string_view kUpdateLog = "corvane::update";

inline constexpr std::string_view kUpdateKeyFile = "update-key.json";
inline constexpr std::string_view kUpdateSeqFile = "update-seq.json";
inline constexpr std::string_view kUpdateResultFile = "update-result.json";
inline constexpr std::string_view kUpdateFolderName = "update";

// How long a hand-over's files may lie in the drop folder without its signature file, from when
// the service's watcher first saw them there, before the hand-over counts as abandoned and the
// watcher takes them away: far longer than a copy takes.
inline constexpr std::chrono::minutes kAbandonedAfter{10};

// Where the path's folders are, from the host's state code (which the update code cannot see).
struct UpdatePlaces {
    // The program folder under Program Files; not made.
    std::function<Result<std::filesystem::path>()> program_files_dir{};
    // The service's host state folder, made and locked down to the system and the administrators.
    std::function<Result<std::filesystem::path>()> service_host_folder{};
    // Makes a folder with its parents and opens it to every user for dropping files in.
    std::function<Status(const std::filesystem::path&)> create_shared_folder{};
    // Where the service answers users' own hand-overs: a folder of the machine's runtime folder,
    // which only the system may change and which a full or failing program disk does not reach;
    // not made. None: the program folder, as a service of an earlier build did.
    std::function<Result<std::filesystem::path>()> answers_folder{};
};

// The drop folder "update" in the program folder, and the result file beside it.
Result<std::filesystem::path> update_folder(const UpdatePlaces& places);
Result<std::filesystem::path> update_result_path(const UpdatePlaces& places);

// The file's content read as one JSON string; anything else (missing, unreadable, another
// value) is the empty text.
std::string load_json_text(const std::filesystem::path& folder, std::string_view name);
// Writes the text as a JSON string, through "<name>.tmp" renamed over the file.
Status save_json_text(const std::filesystem::path& folder, std::string_view name, std::string_view text);

// update-seq.json as one JSON unsigned integer; anything else is 0.
std::uint64_t load_update_seq(const std::filesystem::path& folder);
// Writes update-seq.json as plain digits, through "update-seq.json.tmp".
Status save_update_seq(const std::filesystem::path& folder, std::uint64_t seq);
// Raises update-seq.json to `seq`: a number already at or above it stays, so the number is never
// lowered.
Status raise_update_seq(const std::filesystem::path& folder, std::uint64_t seq);

// The PC's update key from update-key.json: none when the file holds no JSON string (or an
// empty one); the key error for a string that is not a key.
Result<std::optional<UpdateKey>> load_update_key(const std::filesystem::path& host_folder);

// What an install does with `--update-key`: with a key text, the key (trimmed) becomes the PC's;
// without one, a stored key stays. Whoever holds the key's private half may then install
// programs that run with the service's rights, so only an administrator's explicit key turns
// updates on: the key built into the program is never adopted by itself. With a key, the
// sequence number is raised to `now` (Unix seconds; never lowered) and the drop folder is made.
// True when updates without an administrator are on.
Result<bool> install_update_key(const UpdatePlaces& places, const std::filesystem::path& host_folder,
                                std::optional<std::string_view> key_text,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The service's answer in update-result.json.
struct Outcome {
    std::string signature_file{};  // hex SHA-256 of the signature file's bytes it answers
    std::uint64_t seq = 0;
    std::string sha256{};
    std::string state{};           // "installing", "rejected", "replaced", "installed", "rolled-back", "failed"
    std::string detail{};

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kRejected = "rejected";
// Not installed: a newer build of the same user's, handed over beside it, is installed instead.
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kInstalled = "installed";
inline constexpr std::string_view kRolledBack = "rolled-back";
// The new program was not kept, and the earlier one could not be put back under the installed
// name: the detail says why, and where the earlier program is.
inline constexpr std::string_view kFailed = "failed";

// An answer is a few hundred bytes: a larger file under an answer's name is none, and is not read
// further.
inline constexpr std::size_t kMostAnswerBytes = 64 * 1024;

// Indented JSON, keys in the order above, no line end after the closing brace.
std::string outcome_text(const Outcome& outcome);
// All five keys (or an array of the five values in order); a key given twice is refused, other
// keys are skipped.
Result<Outcome> read_outcome(std::string_view bytes);
// Writes an answer whose reader is not known (update-result.json, or another file of that name)
// in the program folder, through its name with "tmp" for its extension, a few times should the
// write fail; failures are only logged. Every user may read it.
void write_outcome(const UpdatePlaces& places, const Outcome& outcome, std::string_view file = kUpdateResultFile);
// Writes the answer at `path` the same way, readable by `reader` alone (and the system): nobody
// reads another user's outcome. Every user may read it when no reader is known.
void write_outcome_to(const std::filesystem::path& path, const Outcome& outcome, std::optional<std::uint32_t> reader);

// Uninstall's clean-up of the program folder: the drop folder and every file the update path
// leaves there. Failures are ignored.
void remove_update_leftovers(const std::filesystem::path& program_folder);

// The names of the program files beside the installed one.
std::string installed_program_name();  // "corvane.exe" on Windows, "corvane" on Linux
std::string earlier_program_name();    // "corvane.old.exe"
std::string new_program_name();        // "corvane.new.exe"
std::string bad_program_name();        // "corvane.bad.exe"
// An earlier program left behind: the earlier program's name or one beginning "corvane.old.".
bool is_earlier_program_name(std::string_view name);

// Starts the service's watcher thread "corvane-update" when the PC has an update key; logs why
// when it does not. `request_stop` is called once, from the watcher, after it has put a new
// program in place.
void start_update_watch(const UpdatePlaces& places, std::function<void()> request_stop);

}  // namespace corvane::update
