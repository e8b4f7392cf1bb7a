/*
 * Carries out the steps that put the program in its place and clear older ones away: it reads the
 * install words, ends running copies, copies the running program to a target and keeps one menu
 * shortcut. read_install_options finds the key's place and hands it to pass_through_args, so that
 * both agree on which two words are left out. The steps share no state, and their caller sets the
 * order. A failed copy is returned as a Status, while trouble with the earlier program or a
 * shortcut is at most printed and cannot stop an install.
 */
#include "program/install_steps.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "corvane/base/text.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/host/system.hpp"
#include "corvane/platform/program_copies.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/program_shortcut.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/platform/system_tools.hpp"
#include "corvane/protocol/base64.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kUpdateKeyOption = "--update-key";
constexpr std::string_view kBadUpdateKey = "an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)";
// Long enough for the ended copies' files to be let go of.
constexpr auto kCopiesEndWait = std::chrono::milliseconds(500);

}  // namespace

std::string installed_program_name() { return platform::executable_file_name("corvane"); }

std::string earlier_program_name() { return platform::executable_file_name("corvane-host"); }

// With `--user --update-key K --pair` and the key option at 1, words 1 and 2 go by their place and
// word 0 by its name, which leaves `--pair`. A second --update-key is kept, and reaches the
// installed host's words.
std::vector<std::string> pass_through_args(Words args, std::optional<std::size_t> update_key_at) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (update_key_at && (i == *update_key_at || i == *update_key_at + 1)) continue;
        if (args[i] == "--user" || args[i] == "--with-mic" || args[i] == "--background") continue;
        words.push_back(args[i]);
    }
    return words;
}

Result<std::vector<std::uint8_t>> parse_update_key(std::string_view text) {
    auto bytes = protocol::decode_base64(trim_ascii_whitespace(text));
    // Text that does not decode and a key of the wrong length get the same message; 32 bytes make
    // 44 characters of base64, padding included.
    if (!bytes || bytes->size() != 32) return fail(std::string(kBadUpdateKey));
    return std::move(*bytes);
}

Result<InstallOptions> read_install_options(Words args) {
    InstallOptions options;
    options.user = has_flag(args, "--user");
    options.with_mic = has_flag(args, "--with-mic");
    const auto at = std::ranges::find(args, kUpdateKeyOption);
    std::optional<std::size_t> key_at;
    if (at != args.end()) {
        key_at = static_cast<std::size_t>(at - args.begin());
        const auto next = at + 1;
        // Standard base64 has no '-', so this turns no real key away; it only gives a forgotten
        // key a clearer message.
        if (next == args.end() || (next->size() >= 2 && next->starts_with("--"))) {
            return fail("--update-key takes a key: what `corvane-sign keygen` prints");
        }
        // The decoded bytes serve only as the check: the option keeps the text as it was typed,
        // white space included.
        if (auto key = parse_update_key(*next); !key) return fail(std::move(key.error()).context("--update-key"));
        options.update_key = *next;
    }
    options.pass_through = pass_through_args(args, key_at);
    return options;
}

void end_other_copies(std::optional<platform::ProcessId> spared) {
    const std::array<std::string, 2> names{installed_program_name(), earlier_program_name()};
    // Both names are ended, so a host of an earlier build does not live on beside the new one.
    platform::end_program_copies(names, spared);
    std::this_thread::sleep_for(kCopiesEndWait);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Going by components, `a//b` equals `a/b`, but `a/./b` does not.
    return std::ranges::equal(a, b, [](const std::filesystem::path& x, const std::filesystem::path& y) {
        return x.native() == y.native();
    });
}

Status copy_program_to(const std::filesystem::path& target) {
    const auto folder = target.parent_path();
    // A target that is a bare file name has no parent folder to create.
    if (folder.empty()) return fail("no folder");
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return fail(platform::system_error(code).context(fmt::format("could not create {}", folder.string())));
    const auto own = platform::own_program_path();
    if (!own) return fail(own.error());
    // The program already runs from the target, so there is nothing to copy.
    if (same_path(*own, target)) return {};

    // A copy of the program may still run from the target (Linux lets it): writing over that file
    // would fail, renaming a whole new file over its name does not.
    auto temporary = target;
    // The temporary file lies in the target's own folder because a rename cannot cross file
    // systems. The process id, as in `.4120.tmp`, keeps two installs running at once from sharing
    // it.
    temporary += fmt::format(".{}.tmp", platform::current_process_id());
    // The removal has an error code of its own, so the failure that is reported stays the one that
    // stopped the copy.
    const auto cleaned_up = [&](std::error_code error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(platform::system_error(error).context(fmt::format("could not copy the host to {}", target.string())));
    };
    // Overwriting matters when a process with the same id left its temporary file behind.
    std::filesystem::copy_file(*own, temporary, std::filesystem::copy_options::overwrite_existing, code);
    if (code) return cleaned_up(code);
    using std::filesystem::perms;
    // The mode (0755) is set before the rename, so the target's name never stands for a file that
    // cannot be run yet.
    std::filesystem::permissions(temporary,
                                 perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                     perms::others_exec,
                                 code);
    if (code) return cleaned_up(code);
    std::filesystem::rename(temporary, target, code);
    if (code) return cleaned_up(code);
    return {};
}

void remove_earlier_program(const std::filesystem::path& target, std::ostream& out) {
    const auto earlier = join_path(target.parent_path(), earlier_program_name());
    std::error_code code;
    // symlink_status does not follow links, so a dangling link under the earlier name still counts
    // as there and is removed itself. The same_path test keeps the program just installed from
    // being deleted.
    if (same_path(earlier, target) || !std::filesystem::exists(std::filesystem::symlink_status(earlier, code))) return;
    if (std::filesystem::remove(earlier, code) && !code) {
        out << fmt::format("  replaces: {}\n", earlier.string());
        return;
    }
    out << fmt::format("  Could NOT remove the earlier program {} ({}): delete it yourself.\n", earlier.string(),
                       platform::system_error(code));
}

void remove_start_menu_shortcut(bool all_users) {
    const auto folder = start_menu_programs_dir(all_users);
    if (!folder) return;
    // A shortcut that is not there is the usual case, so the outcome is dropped.
    std::error_code ignored;
    std::filesystem::remove(*folder / platform::program_shortcut_file_name(kShortcutName), ignored);
}

void add_start_menu_shortcut(const std::filesystem::path& target, bool all_users, std::ostream& out) {
    // Only one kind of shortcut stays after the kind of installation changed.
    remove_start_menu_shortcut(!all_users);
    const auto folder = start_menu_programs_dir(all_users);
    // Without a menu folder the step ends silently; the other scope's shortcut has been dealt with
    // by then.
    if (!folder) return;
    const auto shortcut = *folder / platform::program_shortcut_file_name(kShortcutName);
    if (auto written = platform::write_program_shortcut(shortcut, target, kShortcutName, kShortcutDescription); !written) {
        out << fmt::format("  Could not add Corvane to the desktop's menu: {}\n", written.error());
        return;
    }
    out << fmt::format("  menu:    Corvane ({})\n", shortcut.string());
}

}  // namespace corvane::host
