#include "corvane/update/update_watcher.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/system_error.hpp"
#include "pending_update.hpp"
#include "program_files.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

std::string signature_name() { return installed_program_name() + ".sig"; }
std::string temporary_signature_name() { return signature_name() + ".tmp"; }

// At most this many entries of the drop folder are looked at in one pass: someone may fill it.
constexpr std::size_t kMostSweptEntries = 1000;

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool exists_unfollowed(const fs::path& path) {
    std::error_code code;
    const auto status = fs::symlink_status(path, code);
    return !code && fs::exists(status);
}

Error os_error(const std::error_code& code) { return platform::system_error(code); }

}  // namespace

Status start_finish_update(const fs::path& earlier_program) {
    const platform::ProcessCommand command{
        .program = earlier_program,
        .args = {"finish-update"},
        .no_window = true,
        .null_stdio = true,
    };
    auto started = platform::start_process(command);
    if (!started) return fail(std::move(started.error()));
    return {};
}

UpdateWatcher::UpdateWatcher(UpdateWatch watch) : watch_(std::move(watch)) {
    if (!watch_.program_path) watch_.program_path = platform::own_program_path;
}

bool UpdateWatcher::pass() {
    if (awaited_) return finish_has_come();
    const auto signature_path = watch_.shared_folder / signature_name();
    const auto program_path = watch_.shared_folder / installed_program_name();
    sweep();
    const bool pending_there = exists_unfollowed(watch_.host_folder / kPendingUpdateFile);
    if (!pending_there && !exists_unfollowed(signature_path)) return false;

    // One update at a time, and none while `finish-update` works on one.
    auto lock = try_lock_updates(watch_.host_folder);
    if (!lock) {
        // Without the lock nothing changes the program folder; said once, not at every pass.
        if (!lock_failed_) log::error(kUpdateLog, "update: {}", lock.error());
        lock_failed_ = true;
        return false;
    }
    lock_failed_ = false;
    if (!*lock) return false;
    if (pending_there) {
        auto pending = load_pending_update(watch_.host_folder);
        if (!pending) {
            // Only the system writes the record, whole: unreadable, it names nothing to finish.
            log::error(kUpdateLog, "update: {}; it is set aside", pending.error());
            (void)forget_pending_update(watch_.host_folder);
            return false;
        }
        if (*pending) {
            remove_own_request(watch_.shared_folder, (*pending)->signature_file);
            resume(std::move(**pending));
            lock->reset();
            return awaited_ && finish_has_come();
        }
    }
    if (!exists_unfollowed(signature_path)) return false;

    const auto read = read_dropped_signature(signature_path);
    if (!read) {
        // A link or a folder in the signature's place is nobody's request: it goes, silently.
        // Any other failure may pass (a file still being renamed in): the next pass looks again.
        if (read.error().not_plain) {
            set_aside(signature_path);
            set_aside(program_path);
        }
        return false;
    }
    const std::string& signature = *read;
    if (remembered_ && *remembered_ == signature) {
        remove_quietly(signature_path);
        remove_quietly(program_path);
        return false;
    }

    bool copied = false;
    const auto judged = judge(text_bytes(signature), copied);

    if (copied) remove_quietly(watch_.host_folder / kUpdateFolderName / installed_program_name());
    remove_quietly(signature_path);
    set_aside(program_path);
    const auto signature_file = sha256_hex(text_bytes(signature));

    if (judged) {
        log::info(kUpdateLog, "update: update {} is in place (SHA-256 {}): the service starts again with it", judged->seq,
                  judged->sha256);
        write_outcome(watch_.places, Outcome{signature_file, judged->seq, judged->sha256, std::string(kInstalling), ""});
        // `finish-update` waits for the lock, then for the stop.
        lock->reset();
        await_finish(PendingUpdate{.signature_file = signature_file, .seq = judged->seq, .sha256 = judged->sha256});
        return finish_has_come();
    }
    log::warn(kUpdateLog, "update: refused what was dropped in {}: {}", watch_.shared_folder.string(), judged.error());
    write_outcome(watch_.places, Outcome{signature_file, 0, "", std::string(kRejected), judged.error().chain_text()});
    if (exists_unfollowed(signature_path)) {
        remembered_ = signature;
    } else {
        remembered_.reset();
    }
    return false;
}

void UpdateWatcher::sweep() {
    const bool signature_there = exists_unfollowed(watch_.shared_folder / signature_name());
    std::vector<fs::path> unwanted;
    std::vector<std::string> waiting;
    std::size_t looked = 0;
    std::error_code code;
    for (fs::directory_iterator entries(watch_.shared_folder, code), end;
         !code && entries != end && looked < kMostSweptEntries; entries.increment(code), ++looked) {
        const auto& path = entries->path();
        const auto name = path.filename().string();
        // The signature file, and the program beside it, are judged in the pass.
        if (name == signature_name() || (signature_there && name == installed_program_name())) continue;
        std::error_code looked_at;
        const auto status = fs::symlink_status(path, looked_at);
        if (looked_at) continue;
        const bool expected = name == installed_program_name() || name == temporary_signature_name();
        if (!expected || !fs::is_regular_file(status)) {
            unwanted.push_back(path);
        } else if (!signature_there) {
            waiting.push_back(name);
            if (abandoned(name, path)) unwanted.push_back(path);
        }
    }
    // A name no longer waiting is a new hand-over when it comes again.
    std::erase_if(seen_, [&](const auto& entry) { return std::ranges::find(waiting, entry.first) == waiting.end(); });
    for (const auto& path : unwanted) {
        seen_.erase(path.filename().string());
        set_aside(path);
    }
}

bool UpdateWatcher::abandoned(const std::string& name, const fs::path& path) {
    const auto owner = platform::entry_owner(path);
    if (!owner) return false;
    const auto now = watch_.now();
    auto seen = seen_.find(name);
    if (seen == seen_.end() || seen->second.owner != owner->user) {
        seen_.insert_or_assign(name, Seen{owner->user, now});
        return false;
    }
    return now - seen->second.since > watch_.abandoned_after;
}

void UpdateWatcher::set_aside(const fs::path& entry) {
    if (!exists_unfollowed(entry)) return;
    // A rename takes the name away at once and follows no link; in the private folder nobody else
    // can add to what is being deleted.
    const auto quarantine = watch_.host_folder / kUpdateFolderName / fmt::format("swept.{}", swept_++);
    std::error_code code;
    fs::create_directories(quarantine.parent_path(), code);
    if (!code) (void)platform::remove_unfollowed(quarantine);
    if (!code) fs::rename(entry, quarantine, code);
    (void)platform::remove_unfollowed(code ? entry : quarantine);
}

Result<UpdateWatcher::Installed> UpdateWatcher::judge(std::span<const std::uint8_t> signature, bool& copied) {
    const auto last = load_update_seq(watch_.host_folder);
    const auto update = verify_signature_file(watch_.key, signature, last);
    if (!update) return fail(update.error().to_error());

    // The private folder is the system's: nobody else can change the copy between its hashing
    // and its installing.
    const auto private_folder = watch_.host_folder / kUpdateFolderName;
    std::error_code code;
    fs::create_directories(private_folder, code);
    if (code) return fail(os_error(code));

    auto program = platform::open_plain_file(watch_.shared_folder / installed_program_name());
    if (!program) return fail(std::move(program.error().error).context("no program came with the signature file"));
    copied = true;
    const auto copy_path = private_folder / installed_program_name();
    auto copy = platform::create_file_for_writing(copy_path, true);
    if (!copy) return fail(std::move(copy.error()));
    const auto digest = copy_and_hash(*program, *copy);
    if (!digest) return fail(digest.error().to_error());
    if (auto closed = copy->close(); !closed) return fail(UpdateError::io(closed.error().chain_text()).to_error());
    if (*digest != update->sha256) return fail(UpdateError::hash().to_error());

    if (auto swapped = swap(copy_path, *update, sha256_hex(signature)); !swapped) return fail(std::move(swapped.error()));
    return Installed{update->seq, update->sha256};
}

Result<UpdateWatcher::ProgramFiles> UpdateWatcher::program_files() {
    auto installed = watch_.program_path();
    if (!installed) return fail(std::move(installed.error()));
    if (!installed->has_parent_path() || installed->parent_path().empty()) return fail("no folder");
    const auto folder = installed->parent_path();
    return ProgramFiles{*installed, folder / earlier_program_name(), folder / new_program_name()};
}

Status UpdateWatcher::swap(const fs::path& copy, const SignedUpdate& update, const std::string& mark) {
    auto files = program_files();
    if (!files) return fail(std::move(files.error()));
    const auto folder = files->installed.parent_path();
    // Installed twice, a program would take the earlier program's place beside itself.
    if (holds_program(files->installed, update.sha256)) return fail("it is the program installed already");

    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code) return fail(os_error(code));
    for (const auto& entry : entries) {
        if (is_earlier_program_name(entry.path().filename().string())) remove_quietly(entry.path());
    }
    if (exists_unfollowed(files->earlier)) {
        fs::rename(files->earlier, folder / platform::program_file_name(fmt::format("corvane.old.{}", update.seq)), code);
        if (code) return fail(os_error(code).context("the program of the update before is in the way"));
    }

    // The new program is written whole beside the installed one first, with its mode, and
    // flushed; only then is the update recorded as pending.
    auto mode = program_mode(files->installed);
    if (!mode) return fail(std::move(mode.error()));
    auto staged = StagedFile::create(files->fresh, *mode);
    if (!staged) return fail(std::move(staged.error()));
    auto hashed = platform::open_file(copy);
    if (!hashed) return fail(std::move(hashed.error()));
    const auto staged_digest = copy_and_hash(*hashed, staged->file());
    if (!staged_digest) return fail(staged_digest.error().to_error());
    if (*staged_digest != update.sha256) return fail(UpdateError::hash().to_error());
    if (auto kept = staged->keep(); !kept) return kept;

    const PendingUpdate pending{.signature_file = mark, .seq = update.seq, .sha256 = update.sha256};
    if (auto recorded = save_pending_update(watch_.host_folder, pending); !recorded) {
        remove_quietly(files->fresh);
        return recorded;
    }
    return place(pending, *files, Placement::Staged);
}

Status UpdateWatcher::place(const PendingUpdate& pending, const ProgramFiles& files, Placement placement) {
    const bool in_place = placement == Placement::Again && holds_program(files.installed, pending.sha256);
    // Whatever fails before the new program takes the installed name leaves the installed one,
    // and the update is forgotten (`finish-update`, should it have started, finds nothing to do).
    const auto given_up = [&](Error error) -> Status {
        if (!in_place) {
            (void)forget_pending_update(watch_.host_folder);
            remove_quietly(files.fresh);
            remove_quietly(files.earlier);
        }
        return fail(std::move(error));
    };
    // The number first, flushed: no program numbered above the record is ever in place, and the
    // same request is never judged again.
    if (auto raised = raise_update_seq(watch_.host_folder, pending.seq); !raised) {
        return given_up(std::move(raised.error())
                            .context(fmt::format("could not record update {} in {}", pending.seq,
                                                 (watch_.host_folder / kUpdateSeqFile).string())));
    }
    // The installed program's second name, which `finish-update` runs from and puts back.
    if (!in_place) {
        if (auto aside = keep_aside(files.installed, files.earlier); !aside) return given_up(std::move(aside.error()));
    }
    // It is started before the new program takes the installed name, so that something is on its
    // way to finish (or undo) the update at every step after that: it waits for the lock.
    if (auto started = watch_.start_finish(files.earlier); !started) {
        return given_up(std::move(started.error()).context("could not start what finishes the update"));
    }
    if (!in_place) {
        if (placement == Placement::Again && !holds_program(files.fresh, pending.sha256)) {
            return given_up(Error("the new program is not whole beside the installed one"));
        }
        std::error_code code;
        fs::rename(files.fresh, files.installed, code);
        if (code) return given_up(os_error(code));
        if (auto synced = platform::sync_folder(files.installed.parent_path()); !synced) {
            log::warn(kUpdateLog, "update: {}", synced.error());
        }
    }
    return {};
}

void UpdateWatcher::resume(PendingUpdate pending) {
    // Once in this service's life: what it starts carries the update on from there.
    if (taken_up_) return;
    taken_up_ = true;
    log::warn(kUpdateLog, "update: update {} was not finished (its step: {}): taking it up again", pending.seq,
              pending_step_name(pending.step));
    const auto failed = [&](const Error& error) {
        log::error(kUpdateLog, "update: could not take update {} up again: {}", pending.seq, error);
    };
    auto files = program_files();
    if (!files) return failed(files.error());
    // The earlier program goes back, and `finish-update` itself stops and starts the service.
    if (pending.step == PendingStep::PuttingBack || pending.step == PendingStep::RollingBack) {
        if (auto started = watch_.start_finish(files->earlier); !started) return failed(started.error());
        return;
    }
    // Whatever ran meanwhile, the service stops and `finish-update` starts it on the new program.
    if (pending.step != PendingStep::Placing) {
        pending.step = PendingStep::Placing;
        if (auto saved = save_pending_update(watch_.host_folder, pending); !saved) return failed(saved.error());
    }
    if (auto placed = place(pending, *files, Placement::Again); !placed) {
        write_outcome(watch_.places, pending_outcome(pending, kRejected, placed.error().chain_text()));
        return failed(placed.error());
    }
    write_outcome(watch_.places, pending_outcome(pending, kInstalling));
    await_finish(pending);
}

void UpdateWatcher::await_finish(const PendingUpdate& pending) {
    awaited_ = Awaited{pending.signature_file, pending.seq, pending.sha256, pending.finish_starts, watch_.now(), 1};
}

bool UpdateWatcher::finish_has_come() {
    const auto record = load_pending_update(watch_.host_folder);
    // Read again at the next pass: only the system writes it, whole.
    if (!record) return false;
    if (!*record || (*record)->signature_file != awaited_->mark) {
        // Settled meanwhile, without a stop: nothing is left to stop for.
        awaited_.reset();
        return false;
    }
    if ((*record)->finish_starts > awaited_->finish_starts) {
        awaited_.reset();
        watch_.request_stop();
        return true;
    }
    if (watch_.now() - awaited_->since < watch_.finish_patience) return false;
    if (awaited_->starts < kMostFinishTries) {
        start_finish_again();
    } else {
        give_up_on_finish();
    }
    return false;
}

void UpdateWatcher::start_finish_again() {
    ++awaited_->starts;
    awaited_->since = watch_.now();
    log::warn(kUpdateLog, "update: `finish-update` has not said that it is there for update {}: starting it again",
              awaited_->seq);
    auto files = program_files();
    auto started = files ? watch_.start_finish(files->earlier) : Status(fail(std::move(files.error())));
    if (!started) log::error(kUpdateLog, "update: could not start what finishes the update: {}", started.error());
}

void UpdateWatcher::give_up_on_finish() {
    auto lock = try_lock_updates(watch_.host_folder);
    // A `finish-update` at work after all holds it: it says it is there at its next step.
    if (!lock || !*lock) return;
    const auto record = load_pending_update(watch_.host_folder);
    if (record && *record && (*record)->finish_starts > awaited_->finish_starts) return;
    const PendingUpdate pending{.signature_file = awaited_->mark, .seq = awaited_->seq, .sha256 = awaited_->sha256};
    const auto starts = awaited_->starts;
    awaited_.reset();
    log::error(kUpdateLog, "update: `finish-update` did not come for update {} ({} starts): the earlier program goes back",
               pending.seq, starts);
    auto files = program_files();
    const auto back = files ? put_back(*files) : Status(fail(std::move(files.error())));
    if (!back) {
        // Left as a crash would have left it: the service's next start takes it up again.
        taken_up_ = true;
        return log::error(kUpdateLog, "update: could not put the earlier program back: {}", back.error());
    }
    (void)forget_pending_update(watch_.host_folder);
    const auto why = Error(fmt::format("`finish-update` did not come ({} starts)", starts))
                         .context("could not start what finishes the update");
    log::warn(kUpdateLog, "update: refused what was dropped in {}: {}", watch_.shared_folder.string(), why);
    write_outcome(watch_.places, pending_outcome(pending, kRejected, why.chain_text()));
}

// The running program's file goes back under the installed name (the update's number stays used).
Status UpdateWatcher::put_back(const ProgramFiles& files) {
    if (!exists_unfollowed(files.earlier)) return fail("{} is not there", files.earlier.string());
    std::error_code code;
    fs::rename(files.earlier, files.installed, code);
    if (code) return fail(os_error(code));
    remove_quietly(files.fresh);
    return platform::sync_folder(files.installed.parent_path());
}

void update_folder_loop(UpdateWatch watch) {
    log::info(kUpdateLog, "service: installs updates signed with this PC's update key, from {}",
              watch.shared_folder.string());
    const auto interval = watch.pass_interval;
    UpdateWatcher watcher(std::move(watch));
    for (;;) {
        std::this_thread::sleep_for(interval);
        if (watcher.pass()) return;
    }
}

}  // namespace corvane::update
