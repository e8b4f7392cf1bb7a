#include "corvane/update/update_watcher.hpp"

#include <algorithm>
#include <expected>
#include <functional>
#include <set>
#include <tuple>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/system_error.hpp"
#include "drop_folder.hpp"
#include "pending_update.hpp"
#include "program_files.hpp"
#include "update_recovery.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// A user's own hand-overs, ready to be judged, that the drop folder keeps waiting at once beside
// what a turn of that user's answers (the newest numbered): one is what `update` leaves, and more
// are answered at the user's turn rather than kept. Hand-overs still being written are not
// counted: only a whole one is anyone's request.
constexpr std::size_t kMostOwnHandOvers = 4;

Error os_error(const std::error_code& code) { return platform::system_error(code); }

// A hand-over's files, whether its signature file is there to be judged, and when the first of
// its files was first seen.
struct DropHandOver {
    std::vector<const DropEntry*> files;
    bool ready = false;
    std::chrono::steady_clock::time_point since{};
};
using DropHandOvers = std::map<HandOverKey, DropHandOver>;
using FirstSeen = std::function<std::chrono::steady_clock::time_point(const std::string& name, std::uint32_t owner)>;

// The listing's regular files by hand-over. What is no file is unwanted, but for the program of a
// request, which its judgement refuses as such; a signature file that is no file is nobody's
// request, and its owner's hand-over goes with it.
DropHandOvers hand_overs_of(DropListing& listing, std::chrono::steady_clock::time_point now, const FirstSeen& first_seen) {
    std::set<HandOverKey> not_files;
    for (const auto& entry : listing.odd) {
        if (entry.what.role == DropRole::Signature) not_files.insert(HandOverKey{entry.what.hand_over, entry.facts.owner});
    }
    DropHandOvers hand_overs;
    for (const auto& file : listing.files) {
        const HandOverKey key{file.what.hand_over, file.facts.owner};
        if (not_files.contains(key)) {
            listing.unwanted.push_back(file.path);
            continue;
        }
        auto& hand_over = hand_overs.try_emplace(key, DropHandOver{{}, false, now}).first->second;
        hand_over.files.push_back(&file);
        // A user's own signature file is made empty first, to hold its name, and filled last.
        hand_over.ready |= file.what.role == DropRole::Signature && (!key.first.user || file.facts.size > 0);
        hand_over.since = std::min(hand_over.since, first_seen(file.name, file.facts.owner));
    }
    for (const auto& entry : listing.odd) {
        const auto hand_over = hand_overs.find(HandOverKey{entry.what.hand_over, entry.facts.owner});
        if (entry.what.role != DropRole::Program || hand_over == hand_overs.end() || !hand_over->second.ready) {
            listing.unwanted.push_back(entry.path);
        }
    }
    return hand_overs;
}

}  // namespace

struct UpdateWatcher::Request {
    HandOverNames names;
    std::uint32_t owner = 0;
    std::chrono::steady_clock::time_point since{};
};

struct UpdateWatcher::ReadRequest {
    Request request;
    std::string signature;
    std::expected<SignedUpdate, UpdateError> update;
};

Result<platform::ChildLines> start_finish_update(const fs::path& earlier_program) {
    const platform::ProcessCommand command{
        .program = earlier_program,
        .args = {"finish-update"},
        .no_window = true,
        .null_stdio = true,
    };
    return platform::start_process_with_lines(command);
}

std::string finish_there_line(std::string_view mark) { return fmt::format("finishing {}", mark); }

bool this_process_runs(const fs::path& program) {
    const auto runs = platform::process_runs_file(platform::current_process_id(), program);
    return runs && *runs;
}

UpdateWatcher::UpdateWatcher(UpdateWatch watch) : watch_(std::move(watch)), turns_(std::make_unique<DropTurns>()) {
    if (!watch_.program_path) watch_.program_path = platform::own_program_path;
    if (!watch_.runs_program_file) watch_.runs_program_file = this_process_runs;
}

UpdateWatcher::~UpdateWatcher() = default;

bool UpdateWatcher::pass() {
    if (awaited_) return finish_has_come();
    if (!std::exchange(answers_pruned_, true)) {
        // Its being there tells `update` that this service answers users' own names.
        make_answers_folder(watch_.places);
        prune_answers_now();
    }
    const auto requests = sweep();
    const bool pending_there = exists_unfollowed(watch_.host_folder / kPendingUpdateFile);
    if (!pending_there) name_the_earlier_program_again();
    if (!pending_there && requests.empty()) return false;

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
            // The person waiting learns the update goes on before its files go: a request taken away
            // unanswered reads as one a service older than this program took, and is handed over
            // again under the shared names.
            if (!written_answer(watch_.places, **pending)) write_pending_outcome(watch_.places, **pending, kInstalling);
            remove_answered_request(watch_.shared_folder, (*pending)->hand_over, (*pending)->owner,
                                    (*pending)->signature_file);
            resume(std::move(**pending));
            lock->reset();
            return awaited_ && finish_has_come();
        }
    }
    if (requests.empty()) return false;
    return take_turn(next_turn(requests), *lock);
}

bool UpdateWatcher::take_turn(const std::vector<Request>& requests, std::optional<platform::FileLock>& lock) {
    const auto last = load_update_seq(watch_.host_folder);
    std::vector<ReadRequest> read;
    for (const auto& request : requests) {
        auto signature = read_request(request);
        if (!signature) continue;
        auto update = verify_signature_file(watch_.key, text_bytes(*signature), last);
        read.push_back(ReadRequest{request, std::move(*signature), std::move(update)});
    }
    if (read.empty()) return false;
    // Of an owner's builds, the newest is put in place: the older ones beside it would only be
    // installed to be replaced at once. Without one, the oldest request is refused with its reason.
    auto chosen = read.begin();
    for (auto at = read.begin(); at != read.end(); ++at) {
        if (at->update && (!chosen->update || at->update->seq > chosen->update->seq)) chosen = at;
    }
    const auto installed = take(*chosen);
    std::vector<const ReadRequest*> waiting;
    for (const auto& other : read) {
        if (&other == &*chosen) continue;
        if (!installed || !other.update || other.update->seq >= installed->seq) {
            waiting.push_back(&other);
            continue;
        }
        const auto why = fmt::format("update {} (SHA-256 {}), newer, handed over beside it by the same user, is put in "
                                     "place instead",
                                     installed->seq, installed->sha256);
        log::info(kUpdateLog, "update: update {} is not installed: {}", other.update->seq, why);
        write_answer(other.request, Outcome{sha256_hex(text_bytes(other.signature)), other.update->seq,
                                             other.update->sha256, std::string(kReplaced), why});
        set_aside_hand_over(other.request);
    }
    answer_beyond_limit(waiting);
    if (!installed) return false;
    // `finish-update` waits for the lock, then for the stop.
    lock.reset();
    await_finish(PendingUpdate{.signature_file = sha256_hex(text_bytes(chosen->signature)),
                               .seq = installed->seq,
                               .sha256 = installed->sha256,
                               .hand_over = chosen->request.names,
                               .owner = chosen->request.owner});
    return finish_has_come();
}

void UpdateWatcher::answer_beyond_limit(std::vector<const ReadRequest*> waiting) {
    std::erase_if(waiting, [](const ReadRequest* read) { return !read->request.names.user; });
    if (waiting.size() <= kMostOwnHandOvers) return;
    // The newest numbered of this PC's key stay, then the newest handed over.
    const auto order = [](const ReadRequest* read) {
        return std::tuple(read->update.has_value(), read->update ? read->update->seq : 0, read->request.since);
    };
    std::ranges::stable_sort(waiting, std::greater{}, order);
    for (auto at = waiting.begin() + kMostOwnHandOvers; at != waiting.end(); ++at) {
        const auto& read = **at;
        const auto mark = sha256_hex(text_bytes(read.signature));
        if (!read.update) {
            // Refused for what its signature file says, which is all a turn of its own would find.
            const auto why = read.update.error().to_error();
            log::warn(kUpdateLog, "update: refused what was dropped in {}: {}", watch_.shared_folder.string(), why);
            write_answer(read.request, Outcome{mark, 0, "", std::string(kRejected), why.chain_text()});
        } else {
            const auto why = fmt::format("more updates of the same user's waited at once than the {} the service keeps, "
                                         "and newer ones go first: hand it over again once they are answered",
                                         kMostOwnHandOvers);
            log::warn(kUpdateLog, "update: update {} is not judged: {}", read.update->seq, why);
            write_answer(read.request, Outcome{mark, 0, "", std::string(kRejected), why});
        }
        set_aside_hand_over(read.request);
    }
}

namespace {

// What stands under the earlier program's name, when it is no program that could run: none for a
// program (a second name of the one in place, or the earlier one an update kept).
std::optional<std::string_view> not_a_program(const fs::path& path) {
    std::error_code code;
    const auto status = fs::symlink_status(path, code);
    if (code) return std::nullopt;
    switch (status.type()) {
        case fs::file_type::regular: {
            const auto size = fs::file_size(path, code);
            if (code || size == 0) return "an empty file";
            constexpr auto kRun = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
            if ((status.permissions() & kRun) == fs::perms::none) return "a file that nobody may run";
            return std::nullopt;
        }
        case fs::file_type::symlink: return "a link";
        case fs::file_type::directory: return "a folder";
        case fs::file_type::fifo: return "a FIFO";
        default: return "no file";
    }
}

}  // namespace

void UpdateWatcher::name_the_earlier_program_again() {
    if (earlier_named_) return;
    const auto now = watch_.now();
    if (!running_since_) running_since_ = now;
    if (now - *running_since_ < kProvenAfter) return;
    auto files = program_files();
    if (!files || !watch_.runs_program_file(files->installed)) {
        earlier_named_ = true;
        return;
    }
    const bool missing = !exists_unfollowed(files->earlier);
    const auto odd = missing ? std::nullopt : not_a_program(files->earlier);
    if (!missing && !odd) {
        earlier_named_ = true;
        return;
    }
    // Never beside an update on its way: the name is then the earlier program's, or a put-back's.
    auto lock = try_lock_updates(watch_.host_folder);
    if (!lock || !*lock) return;
    earlier_named_ = true;
    if (exists_unfollowed(watch_.host_folder / kPendingUpdateFile)) return;
    if (odd) {
        log::warn(kUpdateLog, "update: {} is {}, not a program: it goes, and the program in place, which has kept the "
                              "service running, takes that name as well",
                  files->earlier.string(), *odd);
        if (auto removed = platform::remove_unfollowed(files->earlier); !removed) {
            return log::warn(kUpdateLog, "update: could not remove {}: {}", files->earlier.string(), removed.error());
        }
    }
    if (auto named = keep_aside(files->installed, files->earlier); !named) {
        return log::warn(kUpdateLog, "update: the program in place could not take the name {} as well: {}",
                         files->earlier.string(), named.error());
    }
    if (missing) {
        log::info(kUpdateLog, "update: {} was missing: the program in place, which has kept the service running, has that "
                              "name as well again",
                  files->earlier.string());
    }
}

std::optional<std::string> UpdateWatcher::read_request(const Request& request) {
    const auto read = read_dropped_signature(watch_.shared_folder / request.names.signature());
    if (!read) {
        // A link or a folder in the signature's place is nobody's request: it goes, silently.
        // Any other failure may pass (a file still being renamed in): the next pass looks again.
        if (read.error().not_plain) set_aside_hand_over(request);
        return std::nullopt;
    }
    // Another file of another owner's since the sweep: the next pass looks again.
    if (read->owner != request.owner) return std::nullopt;
    const auto remembered = remembered_.find(request.names.signature());
    if (remembered != remembered_.end() && remembered->second.bytes == read->bytes) {
        set_aside_hand_over(request);
        return std::nullopt;
    }
    return std::move(read->bytes);
}

std::optional<UpdateWatcher::Installed> UpdateWatcher::take(const ReadRequest& read) {
    const auto& request = read.request;
    const auto& signature = read.signature;
    bool copied = false;
    const auto judged = judge(request, text_bytes(signature), copied);
    if (copied) remove_quietly(watch_.host_folder / kUpdateFolderName / installed_program_name());
    const auto signature_file = sha256_hex(text_bytes(signature));

    // The answer comes before the files go, so that an `update` that sees its files gone finds
    // its answer there already.
    if (judged) {
        log::info(kUpdateLog, "update: update {} is in place (SHA-256 {}): the service starts again with it", judged->seq,
                  judged->sha256);
        write_answer(request, Outcome{signature_file, judged->seq, judged->sha256, std::string(kInstalling), ""});
        set_aside_hand_over(request);
        return *judged;
    }
    log::warn(kUpdateLog, "update: refused what was dropped in {}: {}", watch_.shared_folder.string(), judged.error());
    write_answer(request, Outcome{signature_file, 0, "", std::string(kRejected), judged.error().chain_text()});
    set_aside_hand_over(request);
    if (exists_unfollowed(watch_.shared_folder / request.names.signature())) {
        remembered_.insert_or_assign(request.names.signature(), Remembered{signature, turns_->scan});
    } else {
        remembered_.erase(request.names.signature());
    }
    return std::nullopt;
}

void UpdateWatcher::write_answer(const Request& request, const Outcome& outcome) {
    update::write_answer(watch_.places, request.names, request.owner, outcome);
    if (request.names.user) prune_answers_now();
}

void UpdateWatcher::prune_answers_now() {
    const auto now = watch_.wall_now();
    if (watch_.places.answers_folder) {
        if (const auto folder = watch_.places.answers_folder()) prune_answers(*folder, now);
    }
    // Where a service of an earlier build answered users' own names, and where the shared names'
    // answer is written.
    if (!watch_.places.program_files_dir) return;
    if (const auto folder = watch_.places.program_files_dir()) prune_answers(*folder, now);
}

std::vector<UpdateWatcher::Request> UpdateWatcher::sweep() {
    auto listing =
        look_at_drop_folder(watch_.shared_folder, *turns_, [this](const std::string& name) { return still_there(name); });
    const auto now = watch_.now();
    const auto hand_overs = hand_overs_of(listing, now, [&](const std::string& name, std::uint32_t owner) {
        return first_seen(name, owner, now, listing.scan);
    });
    std::vector<Request> requests;
    for (const auto& [key, hand_over] : hand_overs) {
        if (hand_over.ready) {
            requests.push_back(Request{key.first, key.second, hand_over.since});
        } else if (now - hand_over.since > watch_.abandoned_after) {
            for (const auto* file : hand_over.files) listing.unwanted.push_back(file->path);
        }
    }
    for (const auto& path : listing.unwanted) set_aside(path);

    // A name no longer there for a whole reading of the folder is a new hand-over's when it comes
    // again.
    if (listing.scan_ended) {
        std::erase_if(seen_, [&](const auto& entry) { return entry.second.scan != listing.scan; });
        std::erase_if(remembered_, [&](const auto& entry) { return entry.second.scan != listing.scan; });
    }
    std::ranges::sort(requests, {}, [](const Request& request) {
        return std::tie(request.owner, request.since, request.names);
    });
    return requests;
}

std::optional<std::chrono::steady_clock::time_point> UpdateWatcher::still_there(const std::string& name) {
    if (const auto remembered = remembered_.find(name); remembered != remembered_.end()) {
        remembered->second.scan = turns_->scan;
    }
    const auto seen = seen_.find(name);
    if (seen == seen_.end()) return std::nullopt;
    seen->second.scan = turns_->scan;
    return seen->second.since;
}

std::chrono::steady_clock::time_point UpdateWatcher::first_seen(const std::string& name, std::uint32_t owner,
                                                                 std::chrono::steady_clock::time_point now,
                                                                 std::uint64_t scan) {
    auto seen = seen_.find(name);
    if (seen == seen_.end() || seen->second.owner != owner) {
        seen = seen_.insert_or_assign(name, Seen{owner, now, scan}).first;
    }
    seen->second.scan = scan;
    return seen->second.since;
}

std::vector<UpdateWatcher::Request> UpdateWatcher::next_turn(const std::vector<Request>& requests) {
    auto next = requests.begin();
    if (last_owner_) {
        const auto after = std::ranges::find_if(requests, [&](const Request& r) { return r.owner > *last_owner_; });
        if (after != requests.end()) next = after;
    }
    last_owner_ = next->owner;
    std::vector<Request> of_owner;
    for (auto at = next; at != requests.end() && at->owner == next->owner; ++at) of_owner.push_back(*at);
    return of_owner;
}

void UpdateWatcher::set_aside_hand_over(const Request& request) {
    for (const auto role : {DropRole::Signature, DropRole::Temporary, DropRole::Program}) {
        const auto path = watch_.shared_folder / request.names.name(role);
        const auto facts = platform::entry_facts(path);
        if (facts && facts->owner == request.owner) set_aside(path);
    }
}

void UpdateWatcher::set_aside(const fs::path& entry) {
    seen_.erase(entry.filename().string());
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

Result<UpdateWatcher::Installed> UpdateWatcher::judge(const Request& request, std::span<const std::uint8_t> signature,
                                                       bool& copied) {
    const auto last = load_update_seq(watch_.host_folder);
    const auto update = verify_signature_file(watch_.key, signature, last);
    if (!update) return fail(refusal(update.error(), signature));

    // The private folder is the system's: nobody else can change the copy between its hashing
    // and its installing.
    const auto private_folder = watch_.host_folder / kUpdateFolderName;
    std::error_code code;
    fs::create_directories(private_folder, code);
    if (code) return fail(os_error(code));

    constexpr std::string_view kNoProgram = "no program came with the signature file";
    auto program = platform::open_plain_file(watch_.shared_folder / request.names.program());
    if (!program) return fail(std::move(program.error().error).context(std::string(kNoProgram)));
    // Another user's program beside the signature file is that user's hand-over, not this one's.
    const auto facts = program->facts();
    if (!facts) return fail(facts.error().context(std::string(kNoProgram)));
    if (facts->owner != request.owner) return fail(Error("it is another user's").context(std::string(kNoProgram)));
    copied = true;
    const auto copy_path = private_folder / installed_program_name();
    auto copy = platform::create_file_for_writing(copy_path, true);
    if (!copy) return fail(std::move(copy.error()));
    const auto digest = copy_and_hash(*program, *copy);
    if (!digest) return fail(digest.error().to_error());
    if (auto closed = copy->close(); !closed) return fail(UpdateError::io(closed.error().chain_text()).to_error());
    if (*digest != update->sha256) return fail(UpdateError::hash().to_error());

    if (auto swapped = swap(copy_path, *update, sha256_hex(signature), request); !swapped) {
        return fail(std::move(swapped.error()));
    }
    return Installed{update->seq, update->sha256};
}

Error UpdateWatcher::refusal(const UpdateError& error, std::span<const std::uint8_t> signature) {
    // A build of this PC's key whose number is used up may be the one installed, or one that was
    // put in place and rolled back (kept as the bad one): said so, rather than only its number.
    if (error.kind != UpdateError::Kind::Old) return error.to_error();
    const auto signed_update = parse_signature_file(signature);
    const auto files = program_files();
    if (!signed_update || !files) return error.to_error();
    if (holds_program(files->installed, signed_update->sha256)) {
        return Error(fmt::format("update {} is the program installed already", error.seq));
    }
    if (holds_program(files->installed.parent_path() / bad_program_name(), signed_update->sha256)) {
        return Error(fmt::format("update {} was put in place here before and rolled back (see host.log): the program "
                                 "before it is installed, and a build to install needs a number above {}",
                                 error.seq, error.last));
    }
    return error.to_error();
}

Result<ProgramFiles> UpdateWatcher::program_files() {
    auto installed = watch_.program_path();
    if (!installed) return fail(std::move(installed.error()));
    return program_files_of(*installed);
}

PendingWork UpdateWatcher::pending_work() {
    return PendingWork{
        .host_folder = watch_.host_folder,
        .places = watch_.places,
        .start_finish = [this](const fs::path& earlier) { return start_finish(earlier); },
        .runs_program_file = watch_.runs_program_file,
    };
}

Status UpdateWatcher::swap(const fs::path& copy, const SignedUpdate& update, const std::string& mark,
                           const Request& request) {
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

    const PendingUpdate pending{.signature_file = mark,
                                .seq = update.seq,
                                .sha256 = update.sha256,
                                .hand_over = request.names,
                                .owner = request.owner};
    if (auto recorded = save_pending_update(watch_.host_folder, pending); !recorded) {
        remove_quietly(files->fresh);
        return recorded;
    }
    // What earlier `finish-update`s said is no longer listened to.
    finish_pipes_.clear();
    return place_update(pending_work(), pending, *files, Placement::Staged);
}

void UpdateWatcher::resume(PendingUpdate pending) {
    // Once in this service's life: what it starts carries the update on from there.
    if (taken_up_) return;
    taken_up_ = true;
    finish_pipes_.clear();
    if (take_up_pending(pending_work(), pending, program_files()) == TakenUp::AwaitFinish) await_finish(pending);
}

Status UpdateWatcher::start_finish(const fs::path& earlier) {
    auto started = watch_.start_finish(earlier);
    if (!started) return fail(std::move(started.error()));
    if (*started) finish_pipes_.push_back(std::move(**started));
    return {};
}

void UpdateWatcher::keep_finish_pipes_open() {
    for (auto& pipe : finish_pipes_) pipe.keep_open_until_exit();
}

void UpdateWatcher::await_finish(const PendingUpdate& pending) {
    awaited_ = Awaited{pending.signature_file, pending.seq,           pending.sha256, pending.hand_over.signature(),
                       pending.owner,          pending.finish_starts, watch_.now(),   1};
}

bool UpdateWatcher::finish_said_it_is_there() {
    const auto there = finish_there_line(awaited_->mark);
    bool said = false;
    for (auto& pipe : finish_pipes_) {
        // A few lines at most: each `finish-update` says one.
        for (int line = 0; line < 4; ++line) {
            const auto next = pipe.next_line();
            if (!next) break;
            said |= *next == there;
        }
    }
    return said;
}

bool UpdateWatcher::finish_has_come() {
    const auto record = load_pending_update(watch_.host_folder);
    // Read again at the next pass: only the system writes it, whole.
    if (!record) return false;
    if (!*record || (*record)->signature_file != awaited_->mark || puts_back((*record)->step)) {
        // Settled meanwhile without a stop, or given up by a `finish-update` that has started too
        // often, which stops and starts the service itself as it puts the earlier program back:
        // nothing is left to stop for, nor to start `finish-update` for.
        awaited_.reset();
        finish_pipes_.clear();
        return false;
    }
    if (finish_said_it_is_there() || (*record)->finish_starts > awaited_->finish_starts) {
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
    auto started = files ? start_finish(files->earlier) : Status(fail(std::move(files.error())));
    if (!started) log::error(kUpdateLog, "update: could not start what finishes the update: {}", started.error());
}

void UpdateWatcher::give_up_on_finish() {
    auto lock = try_lock_updates(watch_.host_folder);
    // A `finish-update` at work after all holds it: it says it is there at its next step.
    if (!lock || !*lock) return;
    const auto record = load_pending_update(watch_.host_folder);
    if (record && *record && (*record)->finish_starts > awaited_->finish_starts) return;
    const auto request = read_drop_name(awaited_->request);
    const PendingUpdate pending{.signature_file = awaited_->mark,
                                .seq = awaited_->seq,
                                .sha256 = awaited_->sha256,
                                .hand_over = request ? request->hand_over : shared_hand_over(),
                                .owner = awaited_->owner};
    const auto starts = awaited_->starts;
    awaited_.reset();
    finish_pipes_.clear();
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
    write_pending_outcome(watch_.places, pending, kRejected, why.chain_text());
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
        if (watcher.pass()) return watcher.keep_finish_pipes_open();
    }
}

}  // namespace corvane::update
