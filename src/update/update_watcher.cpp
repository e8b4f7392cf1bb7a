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
#include "program_files.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// One byte more than a signature file may have, so that a larger one is refused as too large
// without being read further.
constexpr std::size_t kSignatureReadBytes = kMostSignatureBytes + 1;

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

// Reads at most kSignatureReadBytes of a plain file.
std::expected<std::string, platform::PlainFileFailure> read_signature(const fs::path& path) {
    auto file = platform::open_plain_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    std::string bytes(kSignatureReadBytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = file->read_some({reinterpret_cast<std::uint8_t*>(bytes.data()) + filled, bytes.size() - filled});
        if (!got) return std::unexpected(platform::PlainFileFailure{false, std::move(got.error())});
        if (*got == 0) break;
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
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
    const auto signature_path = watch_.shared_folder / signature_name();
    const auto program_path = watch_.shared_folder / installed_program_name();
    sweep();
    if (!exists_unfollowed(signature_path)) return false;

    const auto read = read_signature(signature_path);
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
        watch_.request_stop();
        return true;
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

    if (auto swapped = swap(copy_path, *update); !swapped) return fail(std::move(swapped.error()));
    return Installed{update->seq, update->sha256};
}

Status UpdateWatcher::swap(const fs::path& copy, const SignedUpdate& update) {
    auto running = watch_.program_path();
    if (!running) return fail(std::move(running.error()));
    if (!running->has_parent_path() || running->parent_path().empty()) return fail("no folder");
    const auto folder = running->parent_path();
    const auto earlier = folder / earlier_program_name();
    const auto fresh = folder / new_program_name();

    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code) return fail(os_error(code));
    for (const auto& entry : entries) {
        if (is_earlier_program_name(entry.path().filename().string())) remove_quietly(entry.path());
    }
    if (exists_unfollowed(earlier)) {
        fs::rename(earlier, folder / platform::program_file_name(fmt::format("corvane.old.{}", update.seq)), code);
        if (code) return fail(os_error(code).context("the program of the update before is in the way"));
    }

    // Until `finish-update` runs, a copy of the running program stays where only the system can
    // change it: should putting the program back fail, the service's program is not lost.
    const auto kept = copy.parent_path() / earlier_program_name();
    fs::copy_file(*running, kept, fs::copy_options::overwrite_existing, code);
    if (code) return fail(os_error(code).context("could not keep a copy of the running program"));

    // The new program is written whole beside the running one first, with its mode; the running
    // program gets its second name, the earlier program's; then one rename puts the new program
    // under the running program's name. A crash at any step leaves a whole program there, which
    // the service can start.
    const auto placed = [&]() -> Status {
        auto mode = program_mode(*running);
        if (!mode) return fail(std::move(mode.error()));
        auto staged = StagedFile::create(fresh, *mode);
        if (!staged) return fail(std::move(staged.error()));
        auto hashed = platform::open_file(copy);
        if (!hashed) return fail(std::move(hashed.error()));
        if (auto copied = copy_and_hash(*hashed, staged->file()); !copied) return fail(copied.error().to_error());
        if (auto aside = keep_aside(*running, earlier); !aside) return aside;
        if (auto put = staged->put_in_place(*running); !put) {
            remove_quietly(earlier);
            return put;
        }
        return {};
    }();
    if (!placed) {
        remove_quietly(kept);
        return placed;
    }

    // From here the running program's name holds the new program: a failure puts the earlier one
    // back, again in one rename.
    const auto put_back = [&](Error error) -> Status {
        std::error_code back;
        fs::rename(earlier, *running, back);
        if (back && !copy_into_place(kept, *running, fresh)) {
            log::error(kUpdateLog, "update: could NOT put the program back at {} ({}); it is {}", running->string(),
                       os_error(back), earlier.string());
            return fail(std::move(error));
        }
        (void)platform::sync_folder(folder);
        remove_quietly(kept);
        return fail(std::move(error));
    };
    if (auto started = watch_.start_finish(earlier); !started) {
        return put_back(std::move(started.error()).context("could not start what finishes the update"));
    }
    // The number is recorded only once `finish-update` runs: an update whose finishing never
    // started stays acceptable. Should the record fail now, the update still goes on (the new
    // program is in place and `finish-update` waits for the stop); the PC only keeps its
    // earlier number.
    if (auto saved = save_update_seq(watch_.host_folder, update.seq); !saved) {
        log::error(kUpdateLog, "update: could not record update {} in {}: {}", update.seq,
                   (watch_.host_folder / kUpdateSeqFile).string(), saved.error());
    }
    remove_quietly(kept);
    return {};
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
