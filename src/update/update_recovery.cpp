#include "update_recovery.hpp"

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/system_error.hpp"
#include "program_files.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// The name the earlier program's second name is made under before it is renamed over the
// installed one, when the new program's own staged name holds that program.
std::string back_program_name() { return platform::program_file_name("corvane.back"); }

// The answer and the record's end, once the earlier program is back under a service that runs it.
void settle_put_back(const PendingWork& work, const PendingUpdate& pending) {
    log::info(kUpdateLog, "update: the earlier program is back in place, and the service runs it: update {} is settled",
              pending.seq);
    write_pending_outcome(work.places, pending, kRolledBack, put_back_detail(pending.step));
    if (auto forgotten = forget_pending_update(work.host_folder); !forgotten) {
        log::error(kUpdateLog, "update: could not remove {}: {}", (work.host_folder / kPendingUpdateFile).string(),
                   forgotten.error());
    }
}

// Starts `finish-update` to go on with a put-back: from the earlier program's own name, given back
// first where a put-back renamed that very file over the installed name and could not give it back
// then.
Status take_up_put_back(const PendingWork& work, const PendingUpdate& pending, const ProgramFiles& files) {
    // The installed name holds the update's program or the earlier one at every step: another
    // than the update's is the earlier one, back.
    if (holds_another_program(files.installed, pending.sha256)) {
        if (work.runs_program_file(files.installed)) {
            settle_put_back(work, pending);
            return {};
        }
        if (!exists_unfollowed(files.earlier)) {
            if (auto named = keep_aside(files.installed, files.earlier); !named) {
                return fail(std::move(named.error())
                                .context(fmt::format("the earlier program, back as {}, could not take its own name {} "
                                                     "again",
                                                     files.installed.string(), files.earlier.string())));
            }
        }
    }
    return work.start_finish(files.earlier);
}

}  // namespace

Result<ProgramFiles> program_files_of(const fs::path& installed) {
    if (!installed.has_parent_path() || installed.parent_path().empty()) return fail("no folder");
    const auto folder = installed.parent_path();
    return ProgramFiles{installed, folder / earlier_program_name(), folder / new_program_name()};
}

Status place_update(const PendingWork& work, const PendingUpdate& pending, const ProgramFiles& files, Placement placement) {
    const bool in_place = placement == Placement::Again && holds_program(files.installed, pending.sha256);
    // Whatever fails before the new program takes the installed name leaves the installed one,
    // and the update is forgotten (`finish-update`, should it have started, finds nothing to do).
    const auto given_up = [&](Error error) -> Status {
        if (!in_place) {
            (void)forget_pending_update(work.host_folder);
            remove_quietly(files.fresh);
            remove_quietly(files.earlier);
        }
        return fail(std::move(error));
    };
    // The number first, flushed: no program numbered above the record is ever in place, and the
    // same request is never judged again.
    if (auto raised = raise_update_seq(work.host_folder, pending.seq); !raised) {
        return given_up(std::move(raised.error())
                            .context(fmt::format("could not record update {} in {}", pending.seq,
                                                 (work.host_folder / kUpdateSeqFile).string())));
    }
    // The installed program's second name, which `finish-update` runs from and puts back.
    if (!in_place) {
        if (auto aside = keep_aside(files.installed, files.earlier); !aside) return given_up(std::move(aside.error()));
    }
    // It is started before the new program takes the installed name, so that something is on its
    // way to finish (or undo) the update at every step after that: it waits for the lock.
    if (auto started = work.start_finish(files.earlier); !started) {
        return given_up(std::move(started.error()).context("could not start what finishes the update"));
    }
    if (!in_place) {
        if (placement == Placement::Again && !holds_program(files.fresh, pending.sha256)) {
            return given_up(Error("the new program is not whole beside the installed one"));
        }
        std::error_code code;
        fs::rename(files.fresh, files.installed, code);
        if (code) return given_up(platform::system_error(code));
        if (auto synced = platform::sync_folder(files.installed.parent_path()); !synced) {
            log::warn(kUpdateLog, "update: {}", synced.error());
        }
    }
    return {};
}

TakenUp take_up_pending(const PendingWork& work, PendingUpdate pending, const Result<ProgramFiles>& files) {
    log::warn(kUpdateLog, "update: update {} was not finished (its step: {}): taking it up again", pending.seq,
              pending_step_name(pending.step));
    const auto failed = [&](const Error& error) {
        log::error(kUpdateLog, "update: could not take update {} up again: {}", pending.seq, error);
        return TakenUp::Nothing;
    };
    if (!files) return failed(files.error());
    // The earlier program goes back, and `finish-update` itself stops and starts the service.
    if (puts_back(pending.step)) {
        if (auto started = take_up_put_back(work, pending, *files); !started) return failed(started.error());
        return TakenUp::Nothing;
    }
    // Whatever ran meanwhile, the service stops and `finish-update` starts it on the new program.
    if (pending.step != PendingStep::Placing) {
        pending.step = PendingStep::Placing;
        if (auto saved = save_pending_update(work.host_folder, pending); !saved) return failed(saved.error());
    }
    if (auto placed = place_update(work, pending, *files, Placement::Again); !placed) {
        write_pending_outcome(work.places, pending, kRejected, placed.error().chain_text());
        return failed(placed.error());
    }
    write_pending_outcome(work.places, pending, kInstalling);
    return TakenUp::AwaitFinish;
}

Status put_earlier_back(const ProgramFiles& files, const PendingUpdate& pending) {
    if (!holds_program(files.installed, pending.sha256)) return {};
    const auto bad = files.installed.parent_path() / bad_program_name();
    if (auto kept = keep_aside(files.installed, bad); !kept) {
        // Losing the new program is no reason to leave it in place.
        log::warn(kUpdateLog, "update: the new program could not be kept as {}: {}", bad.string(), kept.error());
    }
    if (auto back = put_back_by_name(files.earlier, files.installed, files.fresh); !back) {
        return fail(back.error().context("could not put the earlier program back"));
    }
    return {};
}

namespace {

// The new program of the update holds the installed name, and the earlier program, another one,
// is whole beside it.
bool untried_in_place(const ProgramFiles& files, const PendingUpdate& pending) {
    return holds_program(files.installed, pending.sha256) && holds_another_program(files.earlier, pending.sha256);
}

// The installed name holds the earlier program: that very file, or the same bytes.
bool earlier_in_place(const ProgramFiles& files) {
    std::error_code code;
    if (fs::equivalent(files.installed, files.earlier, code)) return true;
    const auto earlier = program_sha256(files.earlier);
    return earlier && holds_program(files.installed, *earlier);
}

// A record that cannot be read names no update, but one was on its way: only the system writes
// it, whole, and removes it once the update is settled. Whatever holds the installed name other
// than the earlier program has not proven itself then.
StartReadiness settle_unreadable(const SettleWork& work, const ProgramFiles& files, const Error& why) {
    const auto record = work.host_folder / kPendingUpdateFile;
    if (earlier_in_place(files)) {
        log::warn(kUpdateLog, "update: {}; the program in place is the earlier program: the record is set aside", why);
        if (auto aside = set_aside_pending_update(work.host_folder); !aside) {
            log::error(kUpdateLog, "update: could not set {} aside: {}", record.string(), aside.error());
        }
        return StartReadiness::Ready;
    }
    log::warn(kUpdateLog, "update: {}, and the program in place is not the earlier program {}: the update it records is "
                          "taken as unsettled, and the earlier program goes back before the service starts",
              why, files.earlier.string());
    const auto folder = files.installed.parent_path();
    const auto bad = folder / bad_program_name();
    if (auto kept = keep_aside(files.installed, bad); !kept) {
        log::warn(kUpdateLog, "update: the program in place could not be kept as {}: {}", bad.string(), kept.error());
    }
    if (auto back = put_back_by_name(files.earlier, files.installed, folder / back_program_name()); !back) {
        log::error(kUpdateLog, "update: could not put the earlier program back: {}; the service's start waits for it",
                   back.error());
        return StartReadiness::Held;
    }
    remove_quietly(folder / back_program_name());
    if (auto aside = set_aside_pending_update(work.host_folder); !aside) {
        log::error(kUpdateLog, "update: could not set {} aside: {}", record.string(), aside.error());
    }
    log::info(kUpdateLog, "update: the earlier program is back under {}; the program that was there is {}, and the "
                          "record that could not be read is kept as {}.unreadable",
              files.installed.string(), bad.string(), record.string());
    return StartReadiness::Ready;
}

// The new program staged again beside the earlier one, which goes back under the installed name:
// its check is made anew from there, the record back at "placing".
Status stage_again(const SettleWork& work, PendingUpdate& pending, const ProgramFiles& files) {
    const auto folder = files.installed.parent_path();
    // The new program keeps a name of its own, whole, before the installed name goes back.
    if (!holds_program(files.fresh, pending.sha256)) {
        if (auto kept = keep_aside(files.installed, files.fresh); !kept) {
            return fail(std::move(kept.error()).context("the new program could not be kept beside the installed one"));
        }
    }
    if (auto back = put_back_by_name(files.earlier, files.installed, folder / back_program_name()); !back) {
        return fail(std::move(back.error()).context("could not put the earlier program back"));
    }
    remove_quietly(folder / back_program_name());
    pending.step = PendingStep::Placing;
    if (auto saved = save_pending_update(work.host_folder, pending); !saved) {
        log::error(kUpdateLog, "update: could not record the update's step (placing): {}", saved.error());
    }
    return {};
}

}  // namespace

StartReadiness settle_before_service_start(const SettleWork& work, bool first_look) {
    const auto folder = work.earlier.parent_path();
    const ProgramFiles files{folder / installed_program_name(), work.earlier, folder / new_program_name()};
    auto lock = try_lock_updates(work.host_folder);
    auto record = load_pending_update(work.host_folder);
    if (!lock) {
        // Nothing can be changed for the update now: a new program that has not proven itself waits
        // in place, and anything else starts.
        if (record && *record && untried_in_place(files, **record)) {
            if (first_look) {
                log::error(kUpdateLog, "update: before the service's start: {}; update {} (its step: {}) cannot be "
                                       "taken up, and the new program holds {}: the service's start waits",
                           lock.error(), (*record)->seq, pending_step_name((*record)->step), files.installed.string());
            }
            return StartReadiness::Held;
        }
        log::error(kUpdateLog, "update: before the service's start: {}", lock.error());
        return StartReadiness::Ready;
    }
    if (!*lock) {
        // `finish-update` is at work, and starts the service on the program it means to run; only a
        // put-back it has not done yet keeps the start waiting.
        if (record && *record && puts_back((*record)->step) && untried_in_place(files, **record)) {
            if (first_look) {
                log::warn(kUpdateLog, "update: `finish-update` is putting update {} back (its step: {}), and the new "
                                      "program still holds {}: the service's start waits for the earlier program",
                          (*record)->seq, pending_step_name((*record)->step), files.installed.string());
            }
            return StartReadiness::Held;
        }
        return StartReadiness::Ready;
    }
    if (!record) return settle_unreadable(work, files, record.error());
    if (!*record) return StartReadiness::Ready;
    auto pending = std::move(**record);
    // The earlier program (or at least not the untried one) holds the installed name already: the
    // service's watcher takes the record up from there.
    if (!holds_program(files.installed, pending.sha256)) return StartReadiness::Ready;
    if (!holds_another_program(files.earlier, pending.sha256)) {
        log::error(kUpdateLog, "update: before the service's start: {} is not the earlier program: the program in place "
                               "stays",
                   files.earlier.string());
        return StartReadiness::Ready;
    }
    Status back;
    if (puts_back(pending.step)) {
        log::warn(kUpdateLog, "update: update {} was being put back (its step: {}), and nobody is at work on it: the "
                              "earlier program goes back before the service starts",
                  pending.seq, pending_step_name(pending.step));
        back = put_earlier_back(files, pending);
    } else {
        log::warn(kUpdateLog, "update: update {} was not finished (its step: {}), and nobody is at work on it: the "
                              "service starts on the earlier program, and the new one waits beside it to be tried again",
                  pending.seq, pending_step_name(pending.step));
        back = stage_again(work, pending, files);
    }
    if (back) return StartReadiness::Ready;

    // The start waits: nothing that has not proven itself runs the service while the earlier
    // program is whole beside it. What goes on once this step ends (the service manager ends a
    // start that waits too long) is a `finish-update` of its own, as after a put-back of its that
    // failed: it tries again, more and more spaced, and starts the service once the earlier program
    // is back. A new program whose check was cut short is tried under its watch instead.
    if (!puts_back(pending.step) && pending.step != PendingStep::Trying) {
        pending.step = PendingStep::Trying;
        if (auto saved = save_pending_update(work.host_folder, pending); !saved) {
            log::error(kUpdateLog, "update: could not record the update's step (trying): {}", saved.error());
        }
    }
    log::error(kUpdateLog, "update: before the service's start: {}; the service's start waits, and a `finish-update` of "
                           "its own goes on with update {} (its step: {})",
               back.error(), pending.seq, pending_step_name(pending.step));
    lock->reset();
    if (work.start_finish) {
        if (auto started = work.start_finish(work.earlier); !started) {
            log::error(kUpdateLog, "update: could not start `finish-update`: {}", started.error());
        }
    }
    return StartReadiness::Held;
}

}  // namespace corvane::update
