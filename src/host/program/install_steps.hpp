#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"

// The steps `install` and `uninstall` share, and the names they both use.
namespace corvane::host {

// The user's sign-in entry that starts a per-user host.
inline constexpr std::string_view kSignInEntryName = "Corvane Host";
// The shortcut's name in the desktop's menu of programs, and what it says.
inline constexpr std::string_view kShortcutName = "Corvane";
inline constexpr std::string_view kShortcutDescription = "Connect to another computer, or let one connect to this PC";
// The product folder of a per-user installation, inside the user's local application data.
inline constexpr std::string_view kUserProductFolder = "Corvane";

// The program's own file name, and the name the program of an earlier build had.
std::string installed_program_name();
std::string earlier_program_name();

// What `install` reads of its words.
struct InstallOptions {
    bool user = false;
    bool with_mic = false;
    std::optional<std::string> update_key{};  // the key text, checked
    std::vector<std::string> pass_through{};  // handed on to the installed host
};

// --user and --with-mic anywhere; the first --update-key with the next word as a key, which
// must be there, must not look like an option and must be a key; then the pass-through words.
Result<InstallOptions> read_install_options(Words args);

// The words, less every "--user", "--with-mic" and "--background", and less the first
// "--update-key" (at the given place) with the word after it.
std::vector<std::string> pass_through_args(Words args, std::optional<std::size_t> update_key_at);

// An update key's text: white space trimmed at both ends, standard base64 with its padding,
// exactly 32 bytes.
Result<std::vector<std::uint8_t>> parse_update_key(std::string_view text);

// Ends every other running copy of the program (this process and the spared one survive), then
// waits half a second for them to let go of their files. Never fails.
void end_other_copies(std::optional<platform::ProcessId> spared);

// Whether the two paths have the same components, byte for byte (no case folding, no links
// resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts the running program at the target, its folders made first; the running program itself
// stays as it is. The copy takes the target's name in one step, so a copy still running from the
// target keeps its file.
Status copy_program_to(const std::filesystem::path& target);

// Removes the program of an earlier build beside the target and says so.
void remove_earlier_program(const std::filesystem::path& target, std::ostream& out);

// Adds the shortcut for the target to the menu of all users or of the user, and removes the one
// of the other scope; says what it did.
void add_start_menu_shortcut(const std::filesystem::path& target, bool all_users, std::ostream& out);

// Removes the shortcut of one scope; every failure is ignored.
void remove_start_menu_shortcut(bool all_users);

}  // namespace corvane::host
