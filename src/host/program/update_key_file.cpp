/*
 * Keeps the service's update key and sequence number as small JSON files in its state folder, and
 * clears update files from the program folder. save_update_key stores a given key, reads back what
 * is stored, and only with a valid key raises the number and makes the shared update folder.
 * remove_update_leftovers undoes the program folder's side and leaves the state folder alone.
 */
#include "program/update_key_file.hpp"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "corvane/base/text.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/system_tools.hpp"
#include "program/install_steps.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kUpdateKeyFile = "update-key.json";
constexpr std::string_view kUpdateSeqFile = "update-seq.json";
constexpr std::string_view kUpdateFolder = "update";

// The file's content as one JSON string; a missing, unreadable or other file gives "".
std::string load_json_text(const std::filesystem::path& folder, std::string_view name) {
    const auto text = platform::read_file_if_present(join_path(folder, name));
    // The first test is a failed read, the second a file that is not there.
    if (!text || !*text) return {};
    try {
        const auto json = nlohmann::json::parse(**text);
        return json.is_string() ? json.get<std::string>() : std::string();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

Status save_text(const std::filesystem::path& folder, std::string_view name, std::string_view text) {
    const auto path = join_path(folder, name);
    auto temporary = path;
    // Appends to the file name, giving "update-key.json.tmp" beside the file it is to replace.
    temporary += ".tmp";
    return platform::replace_file(path, temporary, text);
}

// The last installed sequence number; anything but one unsigned integer reads as 0.
std::uint64_t load_update_seq(const std::filesystem::path& folder) {
    const auto text = platform::read_file_if_present(join_path(folder, kUpdateSeqFile));
    if (!text || !*text) return 0;
    try {
        const auto json = nlohmann::json::parse(**text);
        return json.is_number_unsigned() ? json.get<std::uint64_t>() : 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
}

std::uint64_t unix_seconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0; cast unclamped, its negative seconds would become a
    // huge sequence number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

}  // namespace

Result<bool> save_update_key(const StateDir& state, const std::optional<std::string>& key_text) {
    if (key_text) {
        // Parsed before anything is written, so a bad text leaves the stored key as it was.
        if (auto parsed = parse_update_key(*key_text); !parsed) return fail(std::move(parsed.error()));
        const nlohmann::json text = std::string(trim_ascii_whitespace(*key_text));
        if (auto saved = save_text(state.path, kUpdateKeyFile, text.dump()); !saved) return fail(std::move(saved.error()));
    }
    // Read back even when just written, so a new key and one kept from before pass the same check
    // below.
    const auto stored = load_json_text(state.path, kUpdateKeyFile);
    if (stored.empty()) return false;
    if (auto parsed = parse_update_key(stored); !parsed) return fail(std::move(parsed.error()));

    const auto now = unix_seconds_now();
    // The number only rises: a stored 1800000000 stays when the clock says 1700000000, while a
    // missing file reads as 0 and is written.
    if (now > load_update_seq(state.path)) {
        if (auto saved = save_text(state.path, kUpdateSeqFile, std::to_string(now)); !saved) return fail(std::move(saved.error()));
    }
    const auto program_folder = program_files_dir();
    if (!program_folder) return fail(program_folder.error());
    if (auto made = create_shared_folder(join_path(*program_folder, kUpdateFolder)); !made) return fail(std::move(made.error()));
    return true;
}

void remove_update_leftovers(const std::filesystem::path& program_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(join_path(program_folder, kUpdateFolder), ignored);
    // With the final dot, "corvane.old.7" matches and "corvane.older" does not; the three bare
    // names must match whole, with the platform's program ending.
    const auto is_leftover = [](const std::string& name) {
        return name.starts_with("corvane.old.") || name.starts_with("update-result.") ||
               name == platform::executable_file_name("corvane.old") || name == platform::executable_file_name("corvane.new") ||
               name == platform::executable_file_name("corvane.bad");
    };
    std::error_code code;
    // A folder that cannot be opened or read further sets the code, which ends the loop without an
    // exception.
    for (std::filesystem::directory_iterator entries(program_folder, code), end; !code && entries != end;
         entries.increment(code)) {
        if (!is_leftover(entries->path().filename().string())) continue;
        // A folder with a matching name is left in place.
        if (entries->is_regular_file(ignored)) std::filesystem::remove(entries->path(), ignored);
    }
}

}  // namespace corvane::host
