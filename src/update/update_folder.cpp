/*
 * Keeps the updater's state on disk, reports outcomes, and starts the thread that watches for
 * updates. The key and the sequence number live as small JSON files in the host folder, while the
 * shared update folder and the result file live in the program folder. install_update_key has to
 * store a key first: start_update_watch finds it through load_update_key and starts no thread
 * without one. State and results are written under a temporary name and then put in place.
 */
#include "corvane/update/update_folder.hpp"

#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/base/json_reader.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/platform/user_file.hpp"
#include "corvane/update/update_watcher.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// A repeated key is refused because two values for one member would leave it to the parser which
// of them counts.
constexpr json::ReadRules kStateFileRules{.max_depth = 8, .repeated_keys = json::RepeatedKeys::Refuse};

// A missing file and one that cannot be read both come back as nullopt, so the loaders built on
// this fall back to their defaults in either case.
std::optional<std::string> read_whole(const fs::path& path) {
    auto read = platform::read_file_if_present(path);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

// The temporary file sits in the same folder, and so normally on the same file system, as a rename
// into place needs. A name of state.json is written first as state.json.tmp.
Status save_text(const fs::path& folder, std::string_view name, std::string_view bytes) {
    const auto path = folder / name;
    return platform::replace_file(path, folder / fmt::format("{}.tmp", name), bytes);
}

Result<std::string> string_member(const nlohmann::json& value, std::string_view key) {
    const auto member = value.find(key);
    if (member == value.end()) return fail("the result has no {}", key);
    if (!member->is_string()) return fail("the result's {} is not text", key);
    return member->get<std::string>();
}

// The type is tested because get would quietly convert other numbers: -1 or 1.5 is refused here
// instead of turning into some unrelated sequence number.
Result<std::uint64_t> number_member(const nlohmann::json& value, std::string_view key) {
    const auto member = value.find(key);
    if (member == value.end()) return fail("the result has no {}", key);
    if (!member->is_number_unsigned()) return fail("the result's {} is not an unsigned number", key);
    return member->get<std::uint64_t>();
}

// The order is signature_file, seq, sha256, state, detail. The size is tested first, as indexing a
// const array past its end is undefined.
Result<Outcome> outcome_from_array(const nlohmann::json& value) {
    if (value.size() != 5 || !value[0].is_string() || !value[1].is_number_unsigned() || !value[2].is_string() ||
        !value[3].is_string() || !value[4].is_string()) {
        return fail("the result is not the five values of an outcome");
    }
    return Outcome{value[0].get<std::string>(), value[1].get<std::uint64_t>(), value[2].get<std::string>(),
                   value[3].get<std::string>(), value[4].get<std::string>()};
}

// The answer is for its reader alone, when known; it is flushed before it takes the name, so that
// after a crash the name holds the old answer or the new one whole. A write that fails leaves no
// temporary file behind: on a full disk an empty one would stay for good.
Status write_answer_file(const fs::path& path, const fs::path& temporary, std::string_view bytes,
                         std::optional<std::uint32_t> reader) {
    // Without a reader the file gets mode 0644, so every local account can read the answer.
    auto written = reader ? platform::replace_file_for_user(path, temporary, bytes, *reader)
                          : platform::replace_file(path, temporary, bytes, fs::perms(0644));
    if (!written) {
        std::error_code ignored;
        // symlink_status looks at the entry itself and does not follow a link, so only a regular
        // file is removed, never a link or a FIFO under that name.
        if (fs::is_regular_file(fs::symlink_status(temporary, ignored))) fs::remove(temporary, ignored);
        return fail(std::move(written.error()).context(fmt::format("could not write {}", path.string())));
    }
    return {};
}

// A full or failing disk may fail one write and take the next: the answer is what the person
// waiting reads, so it is tried again a few times before only the log says what happened.
constexpr int kOutcomeTries = 3;
// Slept between tries only, so three tries add at most two pauses, 600 ms, to the calling thread.
constexpr auto kOutcomePause = std::chrono::milliseconds(300);

}  // namespace

Result<fs::path> update_folder(const UpdatePlaces& places) {
    auto folder = places.program_files_dir();
    if (!folder) return fail(std::move(folder.error()));
    return *folder / kUpdateFolderName;
}

// The result file lies beside the update folder, directly in the program folder, not inside it.
Result<fs::path> update_result_path(const UpdatePlaces& places) {
    auto folder = places.program_files_dir();
    if (!folder) return fail(std::move(folder.error()));
    return *folder / kUpdateResultFile;
}

// Returns an empty string for a missing or unreadable file, broken JSON, or JSON that is not a
// string; callers cannot tell these apart from a stored empty text.
std::string load_json_text(const fs::path& folder, std::string_view name) {
    const auto text = read_whole(folder / name);
    if (!text) return {};
    const auto value = json::read_json(*text, kStateFileRules);
    if (!value || !value->is_string()) return {};
    return value->get<std::string>();
}

// The text must be valid UTF-8, since dump with its default error handling throws on anything
// else.
Status save_json_text(const fs::path& folder, std::string_view name, std::string_view text) {
    return save_text(folder, name, nlohmann::json(std::string(text)).dump());
}

// The file holds a bare JSON number. Anything that cannot be read as an unsigned one counts as 0,
// the lowest value.
std::uint64_t load_update_seq(const fs::path& folder) {
    const auto text = read_whole(folder / kUpdateSeqFile);
    if (!text) return 0;
    const auto value = json::read_json(*text, kStateFileRules);
    if (!value || !value->is_number_unsigned()) return 0;
    return value->get<std::uint64_t>();
}

Status save_update_seq(const fs::path& folder, std::uint64_t seq) {
    return save_text(folder, kUpdateSeqFile, fmt::format("{}", seq));
}

// The stored number only goes up through this method: with 50 stored, 40 changes nothing and 60 is
// saved. A missing file counts as 0, so raising to 0 writes no file.
Status raise_update_seq(const fs::path& folder, std::uint64_t seq) {
    if (load_update_seq(folder) >= seq) return {};
    return save_update_seq(folder, seq);
}

// An empty optional means no key is stored; an error means that a text is there but does not parse
// as a key.
Result<std::optional<UpdateKey>> load_update_key(const fs::path& host_folder) {
    const auto text = load_json_text(host_folder, kUpdateKeyFile);
    if (text.empty()) return std::nullopt;
    auto key = parse_update_key(text);
    if (!key) return fail(key.error().to_error());
    return std::optional<UpdateKey>(*key);
}

// Returns true once updates are set up, and false when no key was given and none is stored, in
// which case neither the sequence number nor the folder is touched.
Result<bool> install_update_key(const UpdatePlaces& places, const fs::path& host_folder,
                                std::optional<std::string_view> key_text, std::chrono::system_clock::time_point now) {
    if (key_text) {
        // Parsed before it is saved, so a mistyped key fails here and leaves the stored one as it
        // was.
        if (auto key = parse_update_key(*key_text); !key) return fail(key.error().to_error());
        if (auto saved = save_json_text(host_folder, kUpdateKeyFile, trim_key_text(*key_text)); !saved) {
            return fail(saved.error());
        }
    }
    // Read back from disk even when just saved, so that an install without key_text carries on
    // with the key of an earlier one.
    auto key = load_update_key(host_folder);
    if (!key) return fail(std::move(key.error()));
    if (!*key) return false;

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become a huge number when cast
    // and could then not be lowered by raise_update_seq; it is taken as 0 instead.
    const auto now_seq = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    if (auto raised = raise_update_seq(host_folder, now_seq); !raised) return fail(raised.error());
    auto folder = update_folder(places);
    if (!folder) return fail(std::move(folder.error()));
    if (auto made = places.create_shared_folder(*folder); !made) return fail(std::move(made.error()));
    return true;
}

std::string outcome_text(const Outcome& outcome) {
    // The ordered type keeps the members in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json value;
    value["signature_file"] = outcome.signature_file;
    value["seq"] = outcome.seq;
    value["sha256"] = outcome.sha256;
    value["state"] = outcome.state;
    value["detail"] = outcome.detail;
    // The replace handler puts a substitute character in place of bytes that are not UTF-8, where
    // the default would throw and the outcome would be lost.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Accepts the object that outcome_text writes and also a plain array of five values. Members it
// does not know are ignored, and the first one missing or of the wrong type ends the read with an
// error.
Result<Outcome> read_outcome(std::string_view bytes) {
    auto value = json::read_json(bytes, kStateFileRules);
    if (!value) return fail(std::move(value.error()));
    if (value->is_array()) return outcome_from_array(*value);
    if (!value->is_object()) return fail("the result is not an outcome");
    Outcome outcome;
    auto signature_file = string_member(*value, "signature_file");
    if (!signature_file) return fail(std::move(signature_file.error()));
    auto seq = number_member(*value, "seq");
    if (!seq) return fail(std::move(seq.error()));
    auto sha256 = string_member(*value, "sha256");
    if (!sha256) return fail(std::move(sha256.error()));
    auto state = string_member(*value, "state");
    if (!state) return fail(std::move(state.error()));
    auto detail = string_member(*value, "detail");
    if (!detail) return fail(std::move(detail.error()));
    return Outcome{std::move(*signature_file), *seq, std::move(*sha256), std::move(*state), std::move(*detail)};
}

void write_outcome(const UpdatePlaces& places, const Outcome& outcome, std::string_view file) {
    auto folder = places.program_files_dir();
    if (!folder) return log::warn(kUpdateLog, "update: could not write the result file: {}", folder.error());
    write_outcome_to(*folder / file, outcome, std::nullopt);
}

// Returns nothing to the caller: a final failure appears only in the log. The path must not itself
// end in .tmp, because result.json is written through result.tmp and the two names have to differ.
void write_outcome_to(const fs::path& path, const Outcome& outcome, std::optional<std::uint32_t> reader) {
    auto temporary = path;
    temporary.replace_extension("tmp");
    // Only the system writes these names; anything else under one (a link, a FIFO) is replaced by
    // the answer, never written through or waited on, and said in the log.
    for (const auto& name : {temporary, path}) {
        if (const auto facts = platform::entry_facts(name); facts && !facts->regular) {
            log::warn(kUpdateLog, "update: {} is not a file of the service's answers: it is replaced", name.string());
        }
    }
    for (int tried = 1;; ++tried) {
        const auto written = write_answer_file(path, temporary, outcome_text(outcome), reader);
        if (written) return;
        // Tested before the pause, so the third failure is logged as an error at once, while the
        // first two are warnings.
        if (tried == kOutcomeTries) return log::error(kUpdateLog, "update: could not write the result file: {}", written.error());
        log::warn(kUpdateLog, "update: could not write the result file: {}; trying again", written.error());
        std::this_thread::sleep_for(kOutcomePause);
    }
}

// remove_update_leftovers deletes files under the three names below but leaves this one, the
// program in use.
std::string installed_program_name() { return platform::program_file_name("corvane"); }
std::string earlier_program_name() { return platform::program_file_name("corvane.old"); }
std::string new_program_name() { return platform::program_file_name("corvane.new"); }
std::string bad_program_name() { return platform::program_file_name("corvane.bad"); }

bool is_earlier_program_name(std::string_view name) {
    // The trailing dot admits numbered or suffixed forms such as corvane.old.2 but not
    // corvane.older; the bare name is covered by the equality.
    return name == earlier_program_name() || name.starts_with("corvane.old.");
}

// Errors from the removals are ignored, so a file that cannot be deleted, such as a program still
// running on Windows, stays and the others are still tried.
void remove_update_leftovers(const fs::path& program_folder) {
    std::error_code ignored;
    fs::remove_all(program_folder / kUpdateFolderName, ignored);
    fs::directory_iterator entries(program_folder, ignored);
    if (ignored) return;
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (is_earlier_program_name(name) || name.starts_with("update-result.") || name == new_program_name() ||
            name == bad_program_name()) {
            // remove takes files and empty folders only, so a folder with contents under one of
            // these names is left alone.
            fs::remove(entry.path(), ignored);
        }
    }
}

// A problem here never reaches the caller: it is logged, and the service goes on without the
// watch.
void start_update_watch(const UpdatePlaces& places, std::function<void()> request_stop) {
    constexpr std::string_view kOff = "service: updates without an administrator are off: {}";
    auto host_folder = places.service_host_folder();
    if (!host_folder) return log::warn(kUpdateLog, kOff, host_folder.error());
    auto key = load_update_key(*host_folder);
    if (!key) return log::warn(kUpdateLog, kOff, key.error());
    auto folder = update_folder(places);
    if (!folder) return log::warn(kUpdateLog, kOff, folder.error());
    // Having no key is a normal setup, so it is logged as information, while a key that does not
    // parse was a warning above.
    if (!*key) {
        return log::info(kUpdateLog,
                         "service: updates without an administrator are off: this PC has no update key "
                         "(`corvane install --update-key KEY`)");
    }
    // Its rules are set again at each start, so that a folder an earlier build made gains what
    // this one gives it (the sticky bit).
    if (places.create_shared_folder) {
        // A failure here is only logged and the watch still starts, unlike the failures above.
        if (auto made = places.create_shared_folder(*folder); !made) log::warn(kUpdateLog, "update: {}", made.error());
    }
    UpdateWatch watch{
        .shared_folder = *folder,
        .host_folder = *host_folder,
        .key = **key,
        .places = places,
        .request_stop = std::move(request_stop),
        // The program the service manager starts, which an update replaces: by its name, whatever
        // file this process runs from (a program replaced while it runs has none).
        .program_path = [places]() -> Result<fs::path> {
            auto folder = places.program_files_dir();
            if (!folder) return fail(std::move(folder.error()));
            return *folder / installed_program_name();
        },
    };
    try {
        // The thread is detached, so nobody joins it and the closure must own the watch; it is
        // moved in, and mutable lets the loop change it.
        start_thread("corvane-update", [watch = std::move(watch)]() mutable { update_folder_loop(watch); }).detach();
    } catch (const std::system_error& error) {
        // std::thread reports that no thread could be started by throwing system_error; caught
        // here, it costs the updates but not the service.
        log::warn(kUpdateLog, kOff, platform::system_error(error.code()));
    }
}

}  // namespace corvane::update
