#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/update/update_folder.hpp"
#include "drop_folder.hpp"

// An update on its way from the watcher's decision to install it to `finish-update`'s answer,
// kept in the service's host folder (only the system and the administrators may change it) so
// that whichever process goes on after a crash knows what was begun and how far it went:
//
//   update-pending.json   the update (its signature file's mark, number and program), the step it
//                         has reached, how often `finish-update` has started for it, and the
//                         hand-over it came from (its signature file's name and owner)
//   update.lock           held by whoever changes the program folder for an update: the watcher
//                         while it puts a program in place, `finish-update` while it finishes
//
// The record is written, flushed, before the program folder changes, and removed once the
// update's answer is written; every step after it can be done again from the files it leaves.
namespace corvane::update {

inline constexpr std::string_view kPendingUpdateFile = "update-pending.json";
inline constexpr std::string_view kUpdateLockFile = "update.lock";

// How far a pending update went.
enum class PendingStep {
    // The new program is staged beside the installed one, or already in its place; the service
    // is to stop, and `finish-update` starts it on the new program.
    Placing,
    // `finish-update` has started the service on the new program (or is about to) and watches it.
    Trying,
    // The new program did not keep the service running: the earlier one goes back, and the
    // service is started again.
    RollingBack,
    // The service did not stop for the update: the earlier one goes back under the running
    // service's name, which keeps running.
    PuttingBack,
    // `finish-update` ended before it was done too often on the update's way forward: the new
    // program, whose check never ended, goes, the earlier one goes back, and the service is started
    // again on it.
    GivingUp,
};

// The step's name in the record and in log lines: "placing", "trying", "rolling-back",
// "putting-back", "giving-up".
std::string_view pending_step_name(PendingStep step);

// Whether the step puts the earlier program back.
bool puts_back(PendingStep step);

// A `finish-update` that keeps ending before it is done (each start of one counted in the
// pending record) is not started again without end.
inline constexpr std::uint32_t kMostFinishStarts = 5;

// The answer's words once the earlier program is back under the installed name, for the reason
// the step names.
std::string put_back_detail(PendingStep step);

struct PendingUpdate {
    std::string signature_file{};  // the request's mark: hex SHA-256 of its signature file
    std::uint64_t seq = 0;
    std::string sha256{};          // the new program's
    PendingStep step = PendingStep::Placing;
    // How many times `finish-update` has started for it: each one that ends early starts another.
    std::uint32_t finish_starts = 0;
    // The hand-over it came from (its names and the owner of its files), which its answers go to
    // (`answer_name`): the shared names when the record does not say.
    HandOverNames hand_over{};
    std::optional<std::uint32_t> owner{};

    friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

// The record is a few hundred bytes: one larger than this was not written by the system, and is
// not read further.
inline constexpr std::size_t kMostPendingBytes = 64 * 1024;

// None when no update is pending; an error when the record cannot be read (cut short, a step that
// does not exist, larger than `kMostPendingBytes`, not a plain file).
Result<std::optional<PendingUpdate>> load_pending_update(const std::filesystem::path& host_folder);
// Renames a record that cannot be read to "update-pending.json.unreadable" (replacing the one
// there), flushed: kept for whoever wants to see it, and no longer pending.
Status set_aside_pending_update(const std::filesystem::path& host_folder);
// Writes the record through "update-pending.json.tmp", flushed before and after its rename.
Status save_pending_update(const std::filesystem::path& host_folder, const PendingUpdate& pending);
// Removes the record, flushed: the update is settled.
Status forget_pending_update(const std::filesystem::path& host_folder);

// The lock of the program folder's update files; `lock_updates` waits for it, `try_lock_updates`
// gives none at once while another process holds it.
Result<platform::FileLock> lock_updates(const std::filesystem::path& host_folder);
Result<std::optional<platform::FileLock>> try_lock_updates(const std::filesystem::path& host_folder);

// The SHA-256 of the program file; none when it cannot be read, or is larger than any program
// handed over may be.
std::optional<std::string> program_sha256(const std::filesystem::path& path);
// Whether the file is the program with that SHA-256 (false when it cannot be read, or is larger
// than any program handed over may be).
bool holds_program(const std::filesystem::path& path, std::string_view sha256);
// Whether the file reads whole as another program than the one with that SHA-256 (false when it
// cannot be read).
bool holds_another_program(const std::filesystem::path& path, std::string_view sha256);

// The answer for a pending update, in the state given, and the file it goes to.
Outcome pending_outcome(const PendingUpdate& pending, std::string_view state, std::string detail = {});
void write_pending_outcome(const UpdatePlaces& places, const PendingUpdate& pending, std::string_view state,
                           std::string detail = {});
// The answer about this update that its hand-over's answer file holds, if any.
std::optional<Outcome> written_answer(const UpdatePlaces& places, const PendingUpdate& pending);

}  // namespace corvane::update
