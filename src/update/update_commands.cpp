#include "corvane/update/update_commands.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/early_end_guard.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/update/update_watcher.hpp"
#include "drop_folder.hpp"
#include "hand_over.hpp"
#include "pending_update.hpp"
#include "program_files.hpp"
#include "update_recovery.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = "update PROGRAM [SIGNATURE-FILE] (PROGRAM.sig when left out)";
constexpr std::string_view kNotThisWay =
    "this PC does not take updates this way: an administrator runs `corvane install --update-key KEY` once "
    "(README.md, \"Updates without an administrator\")";

// Where the service's host keeps host.log, for the person who reads why an update went back; the
// folder is only named here, never made.
std::string service_log_folder(const UpdatePlaces& places) {
    auto program_folder = places.program_files_dir ? places.program_files_dir() : fail("no program folder");
    if (!program_folder) return "the service's host state folder";
    return (*program_folder / "state" / "host").string();
}

Result<std::string> read_signature_at(const fs::path& path) {
    const auto cannot = [&](Error cause) { return fail(std::move(cause).context(fmt::format("could not read the signature file {}", path.string()))); };
    auto file = platform::open_file(path);
    if (!file) return cannot(std::move(file.error()));
    auto bytes = read_signature_bytes(*file);
    if (!bytes) return cannot(std::move(bytes.error()));
    return bytes;
}

// The polls after a hand-over's files went from names of the user's own without an answer: the
// service answers before it takes them away, and an older one, which takes them away unanswered,
// reads the shared names only.
constexpr std::size_t kMostUnansweredPolls = 3;

bool drop_entry_there(const fs::path& path) {
    std::error_code code;
    return fs::exists(fs::symlink_status(path, code));
}

bool is_folder(const fs::path& path) {
    std::error_code code;
    return fs::is_directory(path, code);
}

// An answer file, read as a plain file: what someone else put under its name is no answer.
std::optional<std::string> read_if_any(const fs::path& path) {
    auto read = platform::read_plain_file(path, kMostAnswerBytes);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

// What the installed program is, looked at while the answer is waited for: hashed again only when
// its size or time stamp changed.
class InstalledLook {
public:
    explicit InstalledLook(const UpdatePlaces& places) {
        auto folder = places.program_files_dir ? places.program_files_dir() : fail("no program folder");
        if (folder) path_ = *folder / installed_program_name();
        before_ = now();
    }

    // The SHA-256 of the program under the installed name now; empty when there is none.
    const std::string& now() {
        if (!path_) return sha256_;
        std::error_code code;
        const auto size = fs::file_size(*path_, code);
        const auto time = code ? fs::file_time_type() : fs::last_write_time(*path_, code);
        const auto stamp = code ? std::nullopt : std::optional(std::pair(size, time));
        if (stamp != stamp_ || !stamp) {
            stamp_ = stamp;
            sha256_.clear();
            if (auto file = platform::open_file(*path_)) sha256_ = file_sha256(*file).value_or(std::string());
        }
        return sha256_;
    }
    // What it was as the command began.
    const std::string& before() const { return before_; }

private:
    std::optional<fs::path> path_{};
    std::optional<std::pair<std::uintmax_t, fs::file_time_type>> stamp_{};
    std::string sha256_{};
    std::string before_{};
};

// What the person waiting has seen of the update while no answer came.
struct Seen {
    bool installing = false;  // the service's "installing"
    bool in_place = false;    // the build under the installed name
    // The hand-over's files taken from the drop folder, without an answer, by a service that
    // answers users' own names: its answer could not be written, or not read.
    bool taken_unanswered = false;
};

// No answer: what the program folder and the service show is said instead, since the answer
// itself may be what could not be written (a full disk, a failing one).
Status what_is_known_without_an_answer(const UpdateCommandParts& parts, const SignedUpdate& update, const Seen& seen,
                                       InstalledLook& look, const fs::path& answer_at) {
    const auto& program = look.now();
    const bool running = parts.service_running();
    const auto log_folder = service_log_folder(parts.places);
    if (program == update.sha256 && running) {
        return fail("the service has not answered, but update {} is in place and the service is running (see host.log in {}, "
                    "as root)",
                    update.seq, log_folder);
    }
    if ((seen.installing || seen.in_place) && !program.empty() && program != update.sha256) {
        const std::string_view service = running ? "running" : "not running";
        if (program == look.before()) {
            return fail("the service has not answered, but update {} is not in place: the program before it is back, and "
                        "the service is {} (see host.log in {}, as root)",
                        update.seq, service, log_folder);
        }
        return fail("the service has not answered, but update {} is not in place, and the service is {} (see host.log in "
                    "{}, as root)",
                    update.seq, service, log_folder);
    }
    if (seen.taken_unanswered && !seen.installing && !seen.in_place) {
        return fail("update {} was taken from the drop folder, but no answer came from the Corvane service, and it is not "
                    "in place; the service is {} (see host.log in {}, as root)",
                    update.seq, running ? "running" : "not running", log_folder);
    }
    const auto shown = platform::where_service_state_is_seen(platform::service_starting());
    if (seen.installing || seen.in_place) {
        // Its answer may come later (a start that waits for the earlier program to go back, say).
        if (!shown) {
            return fail("the service has not said that it is running again; its answer, when it comes, is in {}",
                        answer_at.string());
        }
        return fail("the service has not said that it is running again: see {}; its answer, when it comes, is in {}", *shown,
                    answer_at.string());
    }
    if (!shown) return fail("no answer from the Corvane service: is it running, and installed with an update key?");
    return fail("no answer from the Corvane service: is it running ({}), and installed with an update key?", *shown);
}

}  // namespace

UpdateCommandParts system_update_command_parts(UpdatePlaces places) {
    return UpdateCommandParts{
        .places = std::move(places),
        .service_installed = [] { return platform::service_installed(); },
        .service_running = [] { return platform::service_running(); },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
    };
}

Status update_command(Words args, const UpdateCommandParts& parts, std::FILE* out) {
    if (args.empty() || args.front().starts_with("--")) return fail(std::string(kUsage));
    const fs::path program(args[0]);
    const fs::path signature_path = args.size() > 1 ? fs::path(args[1]) : fs::path(args[0] + ".sig");

    auto bytes = read_signature_at(signature_path);
    if (!bytes) return fail(std::move(bytes.error()));
    const auto update = parse_signature_file(text_bytes(*bytes));
    if (!update) return fail(update.error().to_error().context(signature_path.string()));

    auto file = platform::open_file(program);
    if (!file) return fail(std::move(file.error()).context(fmt::format("could not read {}", program.string())));
    const auto digest = file_sha256(*file);
    if (!digest) return fail(digest.error().to_error());
    if (*digest != update->sha256) {
        return fail(UpdateError::hash().to_error().context(
            fmt::format("{} is not the program {} was made for", program.string(), signature_path.string())));
    }

    auto folder = update_folder(parts.places);
    if (!folder) return fail(std::move(folder.error()));
    if (!parts.service_installed() || !is_folder(*folder)) return fail(std::string(kNotThisWay));

    auto result_path = update_result_path(parts.places);
    if (!result_path) return fail(std::move(result_path.error()));
    const auto before = read_if_any(*result_path);
    InstalledLook look(parts.places);

    const auto put_in = [&](Error error) {
        return fail(std::move(error).context(fmt::format("could not put the update in {}", folder->string())));
    };
    auto handed = hand_over_build(*file, update->sha256, *folder, text_bytes(*bytes));
    if (!handed) return put_in(std::move(handed.error()));
    fmt::print(out, "Update {}; handed to the Corvane service. Waiting for its answer...\n", update->seq);
    std::fflush(out);

    const auto mark = sha256_hex(text_bytes(*bytes));
    // The answer of this hand-over's own, in the answers folder (or beside the program, where a
    // service of an earlier build answers); update-result.json once the build went under the
    // shared names (or a service answered there), where an earlier request's answer is not this
    // one's.
    auto answer_at = answer_path(parts.places, *handed);
    const auto answered_earlier_at = earlier_answer_path(parts.places, *handed);
    bool shared = false;
    const auto start = parts.now();
    Seen seen;
    // Since when the program before the update has been back in place under a running service,
    // after the update was seen on its way.
    std::optional<std::chrono::steady_clock::time_point> back_since;
    std::size_t unanswered_polls = 0;
    for (;;) {
        if (parts.now() - start >= parts.answer_limit) {
            return what_is_known_without_an_answer(parts, *update, seen, look, answer_at);
        }
        parts.sleep(parts.poll);
        const auto& program_now = look.now();
        seen.in_place |= program_now == update->sha256;
        if ((seen.installing || seen.in_place) && !program_now.empty() && program_now != update->sha256 &&
            program_now == look.before() && parts.service_running()) {
            back_since = back_since.value_or(parts.now());
            if (parts.now() - *back_since >= parts.answer_after_put_back) {
                return what_is_known_without_an_answer(parts, *update, seen, look, answer_at);
            }
        } else {
            back_since.reset();
        }
        // The answers folder counts only while it is the system's own (it may be made, or found to
        // be another user's, meanwhile): looked at again at each poll.
        if (!shared) answer_at = answer_path(parts.places, *handed);
        auto now = read_if_any(answer_at);
        if (!now && !shared && answered_earlier_at != answer_at) now = read_if_any(answered_earlier_at);
        if (!shared && !now && !seen.installing && !drop_entry_there(*folder / handed->signature()) &&
            ++unanswered_polls > kMostUnansweredPolls) {
            if (service_answers_own_names(parts.places)) {
                seen.taken_unanswered = true;
                continue;
            }
            // Taken away unanswered by a service older than this program, which reads only the
            // shared names (and answers in update-result.json), unless it answered there already.
            // A service that answers users' own names (its answers folder is there) is never
            // handed the build again (above): one whose answer could not be written is told of by
            // what the program folder and the service show, once the wait is over.
            shared = true;
            answer_at = *result_path;
            const auto there = read_if_any(*result_path);
            const auto answered = there && there != before && read_outcome(*there).value_or(Outcome{}).signature_file == mark;
            const auto in_place = holds_program(result_path->parent_path() / installed_program_name(), update->sha256);
            if (!answered && !in_place) {
                if (auto again = hand_over_shared(*file, update->sha256, *folder, text_bytes(*bytes)); !again) {
                    return put_in(std::move(again.error())
                                      .context(fmt::format("the update went unanswered from names of this user's own, "
                                                           "which a Corvane service older than this program takes away "
                                                           "(it reads only {} and {})",
                                                           shared_hand_over().program(), shared_hand_over().signature())));
                }
            }
            continue;
        }
        if (!now || (shared && now == before)) continue;
        const auto outcome = read_outcome(*now);
        if (!outcome || outcome->signature_file != mark) continue;
        if (outcome->state == kInstalling) {
            if (!seen.installing) {
                fmt::print(out, "The signature is this PC's update key's. The service is starting again with the new program...\n");
                std::fflush(out);
            }
            seen.installing = true;
            continue;
        }
        if (outcome->state == kInstalled) {
            fmt::print(out, "Installed: the Corvane service is running update {} (SHA-256 {}).\n", outcome->seq,
                       outcome->sha256);
            return {};
        }
        if (outcome->state == kRolledBack || outcome->state == kFailed) {
            return fail("{} (see host.log in {}, as root)", outcome->detail, service_log_folder(parts.places));
        }
        return fail("the service did not install it: {}", outcome->detail);
    }
}

FinishUpdateParts system_finish_update_parts(UpdatePlaces places) {
    return FinishUpdateParts{
        .places = std::move(places),
        .own_program_path = platform::started_program_path,
        .runs_as_local_system = platform::is_system_account,
        .wait_for_service_stop =
            [](std::chrono::milliseconds limit, const std::function<bool()>& ends_the_wait) {
                return platform::wait_for_service_stop(limit, ends_the_wait);
            },
        .start_service_for_update =
            [](std::chrono::milliseconds hold, const fs::path& program) {
                return platform::start_service_for_update(hold, program);
            },
        .service_running = [] { return platform::service_running(); },
        .stop_service = [] { return platform::stop_service(); },
        .start_service_again = [] { return platform::start_service_again(); },
        .guard_early_end = platform::guard_early_end,
        // Nobody listens to what that one says: the watcher hears it by its record, and, its
        // starter gone, it asks for the service's stop itself should the service not stop.
        .finish_again = [](const fs::path& earlier) -> Status {
            auto started = start_finish_update(earlier);
            if (!started) return fail(std::move(started.error()));
            return {};
        },
        .runs_program_file = this_process_runs,
        .tell_starter = platform::tell_starter,
        .starter_gone = platform::starter_has_gone,
    };
}

namespace {

// Where a command that only the earlier program runs, as the system, works: that program (the file
// this process runs) and the service host's folder; `refusal` for anyone else.
struct EarlierProgramRun {
    fs::path program;
    fs::path host_folder;
};

template <class Parts>
Result<EarlierProgramRun> earlier_program_run(const Parts& parts, std::string_view refusal) {
    auto running = parts.own_program_path();
    if (!running) return fail(std::move(running.error()));
    if (!parts.runs_as_local_system() || running->filename().string() != earlier_program_name()) {
        return fail("{}", refusal);
    }
    auto host_folder = parts.places.service_host_folder();
    if (!host_folder) return fail(std::move(host_folder.error()));
    return EarlierProgramRun{std::move(*running), std::move(*host_folder)};
}

}  // namespace

SettleUpdateParts system_settle_update_parts(UpdatePlaces places) {
    return SettleUpdateParts{
        .places = std::move(places),
        .own_program_path = platform::started_program_path,
        .runs_as_local_system = platform::is_system_account,
        // A process of its own, outside the start it was started in: it goes on once the service
        // manager has ended this step.
        .start_finish = [](const fs::path& earlier) -> Status {
            auto started = platform::start_process(platform::ProcessCommand{
                .program = earlier, .args = {"finish-update"}, .no_window = true, .null_stdio = true});
            if (!started) return fail(std::move(started.error()));
            return {};
        },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
    };
}

std::string service_start_first(const fs::path& installed) {
    const std::vector<std::string> words{"settle-update"};
    return platform::command_line(installed.parent_path() / earlier_program_name(), words);
}

Status settle_update(const SettleUpdateParts& parts) {
    auto run = earlier_program_run(parts, "`settle-update` is for the service manager to run before the Corvane service starts");
    if (!run) return fail(std::move(run.error()));
    const SettleWork work{run->host_folder, run->program, parts.start_finish};
    const auto now = [&] { return parts.now ? parts.now() : std::chrono::steady_clock::now(); };
    const auto start = now();
    auto pause = parts.first_pause;
    for (bool first = true;; first = false) {
        if (settle_before_service_start(work, first) == StartReadiness::Ready) {
            if (!first) log::info(kUpdateLog, "update: the service's start waited for the earlier program, which is in place");
            return {};
        }
        if (now() - start >= parts.hold_limit) {
            log::error(kUpdateLog, "update: the service's start has waited {} min for the earlier program: it is let go",
                       std::chrono::duration_cast<std::chrono::minutes>(parts.hold_limit).count());
            return fail("the earlier program is not back in place");
        }
        if (parts.sleep) {
            parts.sleep(pause);
        } else {
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, parts.most_pause);
    }
}

namespace {

constexpr int kPutBackTries = 3;
constexpr int kGuardTries = 3;

// What one `finish-update` works with.
struct Finishing {
    const FinishUpdateParts& parts;
    std::filesystem::path host_folder;
    std::filesystem::path running;    // the earlier program, which this process runs
    std::filesystem::path installed;  // the installed program's name
    PendingUpdate pending;

    // A put-back that a `finish-update` before this one began and left.
    bool put_back_left = false;

    std::filesystem::path folder() const { return installed.parent_path(); }
    bool new_in_place() const { return holds_program(installed, pending.sha256); }

    // Each step is on the disk before it is taken, so that the next `finish-update` takes it again.
    void record(PendingStep step) {
        pending.step = step;
        if (auto saved = save_pending_update(host_folder, pending); !saved) {
            log::warn(kUpdateLog, "update: could not record the update's step ({}): {}", pending_step_name(step),
                      saved.error());
        }
    }

    // The answer, then the record's end: the update is settled. Its request goes from the drop
    // folder first, should it still be there (the watcher ended before it took it away), so that
    // no later pass answers it again.
    void settle(std::string_view state, std::string detail = {}) {
        tell(state, std::move(detail));
        forget();
    }

    // The answer alone: the record stays for what is left to do.
    void tell(std::string_view state, std::string detail = {}) const {
        if (auto drop = update_folder(parts.places)) {
            remove_answered_request(*drop, pending.hand_over, pending.owner, pending.signature_file);
        }
        write_answer(parts.places, pending.hand_over, pending.owner, answer(state, std::move(detail)));
    }

    void forget() const {
        if (auto forgotten = forget_pending_update(host_folder); !forgotten) {
            log::error(kUpdateLog, "update: could not remove {}: {}", (host_folder / kPendingUpdateFile).string(),
                       forgotten.error());
        }
    }

    // The update's answer; the watcher's own "installing" answer, when the file still holds it,
    // keeps its detail.
    Outcome answer(std::string_view state, std::string detail) const {
        auto outcome = pending_outcome(pending, state, std::move(detail));
        if (state != kInstalled) return outcome;
        const auto written = written_answer(parts.places, pending);
        if (written && *written == pending_outcome(pending, kInstalling, written->detail)) outcome.detail = written->detail;
        return outcome;
    }
};

// Why the earlier program goes back, by the step that puts it back.
std::string why_it_goes_back(PendingStep step) {
    switch (step) {
        case PendingStep::PuttingBack: return "the service did not stop";
        case PendingStep::GivingUp: return fmt::format("`finish-update` ended before it was done {} times", kMostFinishStarts);
        default: return "the new program did not keep the service running";
    }
}

// The earlier (running) program put back under the installed name (update_recovery.hpp): that
// name holds a whole program at every step, and the running file keeps its own. Nothing to do
// once the new program has left that name.
Status put_earlier_back_now(const Finishing& finishing) {
    return put_earlier_back(ProgramFiles{finishing.installed, finishing.running, finishing.folder() / new_program_name()},
                            finishing.pending);
}

// The new program under the installed name: there already, or staged beside it whole (the
// watcher ended before its rename). The number is on the disk before.
Status put_new_in_place(const Finishing& finishing) {
    if (finishing.new_in_place()) return {};
    const auto fresh = finishing.folder() / new_program_name();
    if (!holds_program(fresh, finishing.pending.sha256)) return fail("the new program is not whole beside the installed one");
    if (auto raised = raise_update_seq(finishing.host_folder, finishing.pending.seq); !raised) return raised;
    std::error_code code;
    std::filesystem::rename(fresh, finishing.installed, code);
    if (code) return fail(platform::system_error(code));
    return platform::sync_folder(finishing.folder());
}

// The pause before this process's `tried`-th try (from 1) to put the earlier program back: none
// before the first, unless a `finish-update` before this one left the put-back (then longer at
// each start of one); growing between the tries of one process.
std::chrono::milliseconds put_back_pause(const Finishing& finishing, int tried) {
    const auto& parts = finishing.parts;
    int doublings = tried - 2;
    if (tried == 1) {
        if (!finishing.put_back_left) return std::chrono::milliseconds(0);
        doublings = static_cast<int>(finishing.pending.finish_starts);
    }
    auto pause = parts.put_back_pause;
    for (int doubled = 0; doubled < doublings && pause < parts.most_put_back_pause; ++doubled) pause *= 2;
    return std::min(pause, parts.most_put_back_pause);
}

void pause_before_put_back(const Finishing& finishing, std::chrono::milliseconds pause) {
    if (pause <= std::chrono::milliseconds(0)) return;
    if (finishing.parts.sleep) return finishing.parts.sleep(pause);
    std::this_thread::sleep_for(pause);
}

// A few tries, paces apart that grow: one failed write or link need not leave the new program in
// place, and a fault that passes meets a later try.
Status put_earlier_back_patiently(const Finishing& finishing) {
    for (int tried = 1;; ++tried) {
        const auto pause = put_back_pause(finishing, tried);
        if (tried == 1 && pause > std::chrono::milliseconds(0)) {
            log::info(kUpdateLog, "update: the earlier program's put-back, left by the `finish-update` before this one, "
                                  "is tried again in {} ms",
                      pause.count());
        }
        pause_before_put_back(finishing, pause);
        auto back = put_earlier_back_now(finishing);
        if (back || tried == kPutBackTries) return back;
        log::warn(kUpdateLog, "update: {}; trying again", back.error());
    }
}

// Starts `finish-update` again, from the earlier program's name: the path this process was started
// from, taken at its start (a put-back that renames the earlier program's file itself over the
// installed name takes the name the system gives this process's program with it). Such a put-back
// that could not give that file its own name back left the name to nothing, and nothing starts
// from it: it is given back first, as a second name of the installed program where that is this
// very process's file (the earlier program's), never of another file.
void start_finish_again(const FinishUpdateParts& parts, const fs::path& earlier, const fs::path& installed) {
    std::error_code code;
    if (!fs::exists(fs::symlink_status(earlier, code)) && parts.runs_program_file && parts.runs_program_file(installed)) {
        if (auto named = keep_aside(installed, earlier); !named) {
            log::error(kUpdateLog, "update: the earlier program, back as {}, could not take its own name {} again: {}",
                       installed.string(), earlier.string(), named.error());
        }
    }
    if (auto started = parts.finish_again(earlier); !started) {
        log::error(kUpdateLog, "update: could not start `finish-update` again: {}", started.error());
    }
}

// Every try of this process to put the earlier program back failed: the record stays, and a
// `finish-update` of its own tries again once this one has let go of the lock (each start is
// counted, so that the tries end). The service is not started on the program in place meanwhile:
// it did not keep the service running, or has not been tried.
Status put_back_later(const Finishing& finishing, Error error) {
    log::error(kUpdateLog, "update: {}; the program in place stays until the next try, which a `finish-update` of its "
                           "own makes (or the service's next start, should that come first), and the earlier one is {}",
               error, finishing.running.string());
    start_finish_again(finishing.parts, finishing.running, finishing.installed);
    return fail(std::move(error));
}

// The service stopped, the earlier program put back and the service started again on it: after a
// new program that did not keep the service running, or one whose check never ended. A service
// that does not run is not stopped: a start of it on its way waits before it runs anything until
// the earlier program is back (`settle-update`), and its manager starts it again should it fail,
// so that the earlier program runs once a put-back that fails now is done, whoever does it.
Status roll_back(Finishing& finishing) {
    const auto& parts = finishing.parts;
    if (!parts.service_running || parts.service_running()) (void)parts.stop_service();
    if (auto back = put_earlier_back_patiently(finishing); !back) return put_back_later(finishing, std::move(back.error()));
    Status result;
    if (auto again = parts.start_service_again(); !again) {
        log::error(kUpdateLog, "update: {}", again.error());
        result = fail(std::move(again.error()));
    } else if (finishing.pending.step == PendingStep::GivingUp) {
        log::info(kUpdateLog, "update: the service is running the earlier program again; the new one, whose check did not "
                              "end, is {}",
                  (finishing.folder() / bad_program_name()).string());
    } else {
        log::info(kUpdateLog, "update: the service is running the earlier program again; the one that did not run is {}",
                  (finishing.folder() / bad_program_name()).string());
    }
    finishing.settle(kRolledBack, put_back_detail(finishing.pending.step));
    return result;
}

// The new program in place is tried: the service started on it and held; when it does not keep
// the service running, the earlier one goes back.
Status try_new_program(Finishing& finishing) {
    const auto runs = finishing.parts.start_service_for_update(finishing.parts.hold, finishing.installed);
    if (!runs) return fail(std::move(runs.error()));
    if (*runs) {
        log::info(kUpdateLog, "update: the service is running the new program (update {})", finishing.pending.seq);
        finishing.settle(kInstalled);
        return {};
    }
    log::error(kUpdateLog, "update: the new program did not keep the service running: putting the earlier one back");
    finishing.record(PendingStep::RollingBack);
    return roll_back(finishing);
}

// The service did not stop in time: the new program, which has not run, goes back for the earlier
// one, and the stop asked for is asked again and waited for; once the service has stopped, it is
// started again on the earlier program. Should the earlier program not go back, a service that
// has stopped meets the new one as any update does (tried, and rolled back when it does not keep
// the service running): nothing starts a program that was never tried without its check.
Status put_back_under_a_slow_stop(Finishing& finishing) {
    const auto& parts = finishing.parts;
    auto back = put_earlier_back_patiently(finishing);
    if (back) finishing.tell(kRolledBack, put_back_detail(PendingStep::PuttingBack));
    (void)parts.stop_service();
    const auto stopped = parts.wait_for_service_stop(parts.late_stop_limit, {});
    const bool has_stopped = stopped && *stopped;
    if (!back) {
        if (!has_stopped) return put_back_later(finishing, std::move(back.error()));
        log::warn(kUpdateLog, "update: the service has stopped at last, and the new program, which stays in place ({}), "
                              "is tried",
                  back.error());
        finishing.record(PendingStep::Trying);
        return try_new_program(finishing);
    }
    if (!has_stopped) {
        log::error(kUpdateLog, "update: the service has not stopped yet; it is left as it is");
    } else if (auto again = parts.start_service_again(); !again) {
        log::error(kUpdateLog, "update: {}", again.error());
    } else {
        log::info(kUpdateLog, "update: the service has stopped at last: it starts again with the program in place");
    }
    finishing.forget();
    return fail("the Corvane service did not stop for the update; the earlier program is back");
}

// The stop, which the watcher asks for once this process has told it that it is there. Should
// the process that started this one have gone while the service has not stopped (killed, and the
// service started again by its manager, say), nobody is left to ask for it: it is asked for here.
Result<bool> wait_for_the_stop(const Finishing& finishing) {
    const auto& parts = finishing.parts;
    const auto starter_gone = [&] { return parts.starter_gone && parts.starter_gone(); };
    auto stopped = parts.wait_for_service_stop(parts.stop_limit, starter_gone);
    if (!stopped || *stopped || !starter_gone()) return stopped;
    log::warn(kUpdateLog, "update: what started this has gone, and the service has not stopped: it is asked to stop here");
    if (auto asked = parts.stop_service(); !asked) log::error(kUpdateLog, "update: {}", asked.error());
    return parts.wait_for_service_stop(parts.stop_limit, {});
}

// Goes on from the step the pending record names.
Status finish_pending(Finishing& finishing) {
    const auto& parts = finishing.parts;
    switch (finishing.pending.step) {
        case PendingStep::Placing: {
            const auto stopped = wait_for_the_stop(finishing);
            if (!stopped) return fail(std::move(stopped.error()));
            if (!*stopped) {
                // The new program has not run yet: left in place, it would run from the service's
                // next start with nothing to see whether it keeps the service running. The earlier
                // one goes back instead, and the person waiting is told.
                log::error(kUpdateLog, "update: the service did not stop: putting the earlier program back");
                finishing.record(PendingStep::PuttingBack);
                return put_back_under_a_slow_stop(finishing);
            }
            if (auto placed = put_new_in_place(finishing); !placed) {
                log::error(kUpdateLog, "update: the new program could not be put in place: {}", placed.error());
                (void)parts.start_service_again();
                finishing.settle(kRolledBack, fmt::format("the new program could not be put in place ({}); the earlier "
                                                          "one runs",
                                                          placed.error().chain_text()));
                return fail(std::move(placed.error()).context("the new program could not be put in place"));
            }
            finishing.record(PendingStep::Trying);
            return try_new_program(finishing);
        }
        case PendingStep::Trying: return try_new_program(finishing);
        case PendingStep::RollingBack:
        case PendingStep::GivingUp: return roll_back(finishing);
        case PendingStep::PuttingBack: return put_back_under_a_slow_stop(finishing);
    }
    return {};
}

// `finish-update` has started too often for the update: it stops trying. An update on its way
// forward is given up: the new program, whose check never ended, never runs the service without
// it, so the earlier one goes back and the service is started again on it, as after a roll-back
// (a put-back of its own from then on). A put-back stays recorded for the service's next start,
// with the service started on the earlier program once it is back, or, while the new program still
// holds the installed name, left as it is and the person waiting told where the earlier one is:
// that program did not keep the service running, or was never tried.
Status stop_trying(Finishing& finishing) {
    const auto& parts = finishing.parts;
    const auto seq = finishing.pending.seq;
    if (!puts_back(finishing.pending.step)) {
        log::error(kUpdateLog, "update: `finish-update` started {} times for update {} without finishing it: the new "
                               "program, whose check never ended, does not stay; the earlier one goes back",
                   kMostFinishStarts, seq);
        // This one's start is the first of the put-back's.
        finishing.pending.finish_starts = 1;
        finishing.record(PendingStep::GivingUp);
        std::error_code ignored;
        std::filesystem::remove(finishing.folder() / new_program_name(), ignored);
        return roll_back(finishing);
    }
    finishing.pending.finish_starts = 0;
    finishing.record(finishing.pending.step);
    if (finishing.new_in_place()) {
        log::error(kUpdateLog, "update: `finish-update` started {} times for update {} without putting the earlier "
                               "program back: it stops trying; the new program stays in place, and the earlier one is {}",
                   kMostFinishStarts, seq, finishing.running.string());
        finishing.tell(kFailed, fmt::format("{}, and the earlier program could not be put back; it is {}",
                                            why_it_goes_back(finishing.pending.step), finishing.running.string()));
        return fail("update {} could not be finished", seq);
    }
    (void)parts.start_service_again();
    log::error(kUpdateLog, "update: `finish-update` started {} times for update {} without settling the put-back of the "
                           "earlier program: the service's next start takes it up again",
               kMostFinishStarts, seq);
    return fail("update {} could not be finished", seq);
}

// The guard, tried again should its start fail (a process of its start killed, say): this
// `finish-update` says that it is there, for the service to stop, only once it has one, unless
// none can be started at all.
std::shared_ptr<void> start_finish_guard(const FinishUpdateParts& parts, const fs::path& earlier, const fs::path& installed) {
    for (int tried = 1;; ++tried) {
        auto guarded = parts.guard_early_end([parts, earlier, installed] {
            log::error(kUpdateLog, "update: `finish-update` ended before it was done: starting it again");
            start_finish_again(parts, earlier, installed);
        });
        if (guarded) return std::move(*guarded);
        if (tried == kGuardTries) {
            log::warn(kUpdateLog, "update: nothing would go on with the update should this end early: {}", guarded.error());
            return nullptr;
        }
        log::warn(kUpdateLog, "update: could not start what goes on with the update should this end early: {}; trying "
                              "again",
                  guarded.error());
    }
}

}  // namespace

Status finish_update(const FinishUpdateParts& parts) {
    auto run = earlier_program_run(parts, "`finish-update` is for the Corvane service to start, after an update (`corvane update`)");
    if (!run) return fail(std::move(run.error()));
    const fs::path& running = run->program;
    const fs::path& host_folder = run->host_folder;

    const auto installed = running.parent_path() / installed_program_name();

    // First of all, before this process holds anything its guard would inherit: should it be
    // killed from here on, the guard starts `finish-update` again, which goes on from there.
    const auto guard = start_finish_guard(parts, running, installed);

    // The watcher holds the lock until it has put the program in place and answered.
    auto lock = lock_updates(host_folder);
    if (!lock) return fail(std::move(lock.error()));
    auto pending = load_pending_update(host_folder);
    if (!pending) return fail(std::move(pending.error()));
    if (!*pending) {
        log::info(kUpdateLog, "update: no update waits to be finished");
        return {};
    }
    Finishing finishing{parts, host_folder, running, installed, std::move(**pending)};
    finishing.put_back_left = puts_back(finishing.pending.step) && finishing.pending.finish_starts > 0;
    if (++finishing.pending.finish_starts > kMostFinishStarts) return stop_trying(finishing);
    finishing.record(finishing.pending.step);
    // Said on the pipe as well as counted in the record: a full disk, which fails the record,
    // leaves the watcher the word on the pipe, and the service is asked to stop all the same.
    if (parts.tell_starter) {
        if (auto told = parts.tell_starter(finish_there_line(finishing.pending.signature_file)); !told) {
            log::info(kUpdateLog, "update: what started this `finish-update` does not hear it: {}", told.error());
        }
    }
    // A pending update's number is on the disk before its program is in place (the watcher wrote
    // it first); should it be lower, it is written again now.
    if (auto raised = raise_update_seq(host_folder, finishing.pending.seq); !raised) {
        log::error(kUpdateLog, "update: could not record update {}: {}", finishing.pending.seq, raised.error());
    }
    return finish_pending(finishing);
}

}  // namespace corvane::update
