/*
 * Keeps the record of one update under way as a JSON file in the host folder, and builds and finds
 * the answers that belong to it. Loading runs from the plain file through the strict JSON reader
 * to the member checks; saving writes the same members back, and one table translates the step in
 * both directions. The record functions do not take the update lock themselves, so a caller that
 * needs the record and the program folder to agree holds the lock around them. The digest checks
 * tell which program a file holds when an update is taken up again.
 */
#include "pending_update.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/base/json_reader.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// Both directions read this table, so a step saved under a name here is one that loading accepts.
// A step without a row would be saved as "placing" and come back as Placing.
constexpr std::array<std::pair<PendingStep, std::string_view>, 5> kStepNames{{
    {PendingStep::Placing, "placing"},
    {PendingStep::Trying, "trying"},
    {PendingStep::RollingBack, "rolling-back"},
    {PendingStep::PuttingBack, "putting-back"},
    {PendingStep::GivingUp, "giving-up"},
}};

// The match is exact, letter case included. An unknown name makes the whole record unreadable
// instead of standing for some default step.
std::optional<PendingStep> step_from_name(std::string_view name) {
    for (const auto& [step, known] : kStepNames) {
        if (known == name) return step;
    }
    return std::nullopt;
}

// Five members are required, and one of the wrong type counts as missing. Members with other names
// are ignored; only the hand-over and its owner may be absent.
Result<PendingUpdate> pending_from_json(const nlohmann::json& value) {
    const auto unreadable = [] { return fail("it is not a pending update"); };
    if (!value.is_object()) return unreadable();
    // Gives a pointer into `value`, so what it finds is good only while `value` lives.
    const auto text = [&](std::string_view key) -> const nlohmann::json* {
        const auto member = value.find(key);
        return member != value.end() && member->is_string() ? &*member : nullptr;
    };
    // A negative or fractional number, such as -1 or 2.5, is not held as unsigned and so counts as
    // missing.
    const auto number = [&](std::string_view key) -> const nlohmann::json* {
        const auto member = value.find(key);
        return member != value.end() && member->is_number_unsigned() ? &*member : nullptr;
    };
    const auto* signature_file = text("signature_file");
    const auto* seq = number("seq");
    const auto* sha256 = text("sha256");
    const auto* step = text("step");
    const auto* finish_starts = number("finish_starts");
    if (!signature_file || !seq || !sha256 || !step || !finish_starts) return unreadable();
    const auto known_step = step_from_name(step->get<std::string>());
    // The range is checked before the cast below: 4294967296 would become 0 there, and the count
    // of starts would begin again.
    if (!known_step || finish_starts->get<std::uint64_t>() > UINT32_MAX) return unreadable();
    PendingUpdate pending{signature_file->get<std::string>(), seq->get<std::uint64_t>(), sha256->get<std::string>(),
                          *known_step, static_cast<std::uint32_t>(finish_starts->get<std::uint64_t>())};
    // A record without its hand-over (written by a build before this one) answers under the
    // shared names, as that build did.
    const auto* hand_over = text("hand_over");
    const auto* owner = number("owner");
    const auto names = hand_over ? read_drop_name(hand_over->get<std::string>()) : std::nullopt;
    // The hand-over and its owner are taken together or not at all. A name of another role, or an
    // owner that does not fit in 32 bits, leaves both at their defaults without refusing the
    // record.
    if (names && names->role == DropRole::Signature && owner && owner->get<std::uint64_t>() <= UINT32_MAX) {
        pending.hand_over = names->hand_over;
        pending.owner = static_cast<std::uint32_t>(owner->get<std::uint64_t>());
    }
    return pending;
}

// The lock has a file of its own because the record is replaced by a rename and later removed; a
// lock held on the record would stay with the file that lost the name.
fs::path lock_path(const fs::path& host_folder) { return host_folder / kUpdateLockFile; }

}  // namespace

std::string_view pending_step_name(PendingStep step) {
    for (const auto& [known, name] : kStepNames) {
        if (known == step) return name;
    }
    // Reached only for a value that has no row in the table.
    return "placing";
}

// Placing and Trying are the way forward; the other three steps end with the earlier program under
// the installed name.
bool puts_back(PendingStep step) {
    return step == PendingStep::RollingBack || step == PendingStep::PuttingBack || step == PendingStep::GivingUp;
}

std::string put_back_detail(PendingStep step) {
    switch (step) {
        case PendingStep::PuttingBack:
            return "the service did not stop, so the new program could not be tried; the earlier one is back";
        case PendingStep::GivingUp:
            return fmt::format("`finish-update` ended before it was done {} times, so the new program's check could not "
                               "be finished; the earlier one is back",
                               kMostFinishStarts);
        // RollingBack gets its words here, and so would Placing and Trying, so the text is true
        // only for a step that `puts_back` accepts.
        default: return "the new program did not keep the service running; the earlier one is back";
    }
}

// Callers have two things to test: the outer result says whether the file could be read, the inner
// optional whether there was one. A missing file is a success with nothing in it.
Result<std::optional<PendingUpdate>> load_pending_update(const fs::path& host_folder) {
    const auto path = host_folder / kPendingUpdateFile;
    auto read = platform::read_plain_file(path, kMostPendingBytes);
    if (!read) return fail(std::move(read.error()).context(fmt::format("{} cannot be read", path.string())));
    if (!*read) return std::optional<PendingUpdate>();
    // The record is flat, so a depth of 8 is ample. Repeated keys are refused because a record
    // with two "step" members does not say which one holds.
    auto value = json::read_json(**read, json::ReadRules{.max_depth = 8, .repeated_keys = json::RepeatedKeys::Refuse});
    if (!value) return fail(std::move(value.error()).context(fmt::format("{} cannot be read", path.string())));
    auto pending = pending_from_json(*value);
    if (!pending) return fail(std::move(pending.error()).context(fmt::format("{} cannot be read", path.string())));
    return std::optional<PendingUpdate>(std::move(*pending));
}

Status save_pending_update(const fs::path& host_folder, const PendingUpdate& pending) {
    nlohmann::ordered_json value;
    value["signature_file"] = pending.signature_file;
    value["seq"] = pending.seq;
    value["sha256"] = pending.sha256;
    value["step"] = pending_step_name(pending.step);
    value["finish_starts"] = pending.finish_starts;
    // Written as a pair, because loading takes the hand-over only with an owner beside it.
    if (pending.owner) {
        value["hand_over"] = pending.hand_over.signature();
        value["owner"] = *pending.owner;
    }
    // The temporary name is in the same folder, so the rename stays within one file system and a
    // reader finds the old record or the new one.
    return platform::replace_file(host_folder / kPendingUpdateFile,
                                  host_folder / fmt::format("{}.tmp", kPendingUpdateFile), value.dump(2));
}

// Unlike `forget_pending_update`, this fails when there is no record, since a rename needs its
// source.
Status set_aside_pending_update(const fs::path& host_folder) {
    std::error_code code;
    fs::rename(host_folder / kPendingUpdateFile, host_folder / fmt::format("{}.unreadable", kPendingUpdateFile), code);
    if (code) return fail(platform::system_error(code));
    // An error from here on means only that the flush failed: the record already has its new name.
    return platform::sync_folder(host_folder);
}

Status forget_pending_update(const fs::path& host_folder) {
    std::error_code code;
    // Removing a file that is not there sets no error, so forgetting an update twice succeeds.
    fs::remove(host_folder / kPendingUpdateFile, code);
    if (code) return fail(platform::system_error(code));
    return platform::sync_folder(host_folder);
}

Result<platform::FileLock> lock_updates(const fs::path& host_folder) { return platform::FileLock::lock(lock_path(host_folder)); }

Result<std::optional<platform::FileLock>> try_lock_updates(const fs::path& host_folder) {
    return platform::FileLock::try_lock(lock_path(host_folder));
}

// Why a file gave no digest is dropped here; a caller learns only that there is none.
std::optional<std::string> program_sha256(const fs::path& path) {
    auto file = platform::open_file(path);
    if (!file) return std::nullopt;
    auto digest = file_sha256(*file);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

// The digest comes as lowercase hex and is compared as text, so `sha256` must be lowercase too.
bool holds_program(const fs::path& path, std::string_view sha256) {
    const auto digest = program_sha256(path);
    return digest && *digest == sha256;
}

// Not the opposite of `holds_program`: for a file that cannot be read both are false, so neither
// may be replaced by the other negated.
bool holds_another_program(const fs::path& path, std::string_view sha256) {
    const auto digest = program_sha256(path);
    return digest && *digest != sha256;
}

// Carries over the signature file's mark and the number, the two values `written_answer` later
// recognises the answer by.
Outcome pending_outcome(const PendingUpdate& pending, std::string_view state, std::string detail) {
    return Outcome{pending.signature_file, pending.seq, pending.sha256, std::string(state), std::move(detail)};
}

void write_pending_outcome(const UpdatePlaces& places, const PendingUpdate& pending, std::string_view state,
                           std::string detail) {
    write_answer(places, pending.hand_over, pending.owner, pending_outcome(pending, state, std::move(detail)));
}

std::optional<Outcome> written_answer(const UpdatePlaces& places, const PendingUpdate& pending) {
    const auto read = platform::read_plain_file(answer_path(places, pending.hand_over), kMostAnswerBytes);
    if (!read || !*read) return std::nullopt;
    auto written = read_outcome(**read);
    // The answer file may hold the answer to another update, for instance under the shared names,
    // so mark and number must both match. The state is not looked at: any answer to this update
    // counts.
    if (!written || written->signature_file != pending.signature_file || written->seq != pending.seq) return std::nullopt;
    return std::move(*written);
}

}  // namespace corvane::update
