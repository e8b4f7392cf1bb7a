#include "corvane/host/state_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "program/device_word.hpp"
#include "corvane/host/saved_devices.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::host {

std::optional<std::string> forget_device_word(Words args) {
    const auto state = std::ranges::find(args, "--state");
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (state != args.end() && it == std::next(state)) continue;
        if (!it->starts_with("--")) return *it;
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kServiceListUnreadable =
    "this user cannot read the service's paired devices: only root can (run it with sudo)";

// A list this user may not read is no empty list: the user hears so, and for the service's list,
// whose folder is root's alone, who may read it.
Error list_unreadable(const StateDir& state, const Error& why) {
    if (state.shared) return Error(std::string(kServiceListUnreadable));
    return why.context(fmt::format("this user cannot read the paired devices in {}", state.path.string()));
}

// The state folder of a host that has run, or none when there is no such folder: nothing is
// made. A folder given with --state that does not exist is an error rather than an empty list,
// as it is most likely mistyped.
Result<std::optional<StateDir>> existing_state_folder(Words args) {
    const auto where = host_state_path(args);
    if (!where) return fail(where.error());
    std::error_code code;
    if (std::filesystem::is_directory(where->path, code)) {
        auto state = host_state_dir(args);
        if (!state) return fail(state.error());
        return std::optional<StateDir>(std::move(*state));
    }
    if (code == std::errc::permission_denied) return fail(list_unreadable(*where, platform::system_error(code)));
    if (option_value(args, "--state")) {
        return fail("there is no folder {}: no host has kept its state there", where->path.string());
    }
    return std::optional<StateDir>();
}

// Fails when this user may not read the folder's list.
Status check_list_readable(const StateDir& state) {
    const auto bytes = platform::read_file_if_present(join_path(state.path, kPairedFile));
    if (!bytes) return fail(list_unreadable(state, bytes.error()));
    return {};
}

}  // namespace

Status list_devices(Words args, std::ostream& out) {
    const auto folder = existing_state_folder(args);
    if (!folder) return fail(folder.error());
    if (!*folder) {
        out << "No paired devices. Start the host with --pair to add one.\n";
        return {};
    }
    if (auto readable = check_list_readable(**folder); !readable) return readable;
    const auto devices = load_saved_devices((*folder)->path, kPairedFile);
    if (devices.empty()) {
        out << "No paired devices. Start the host with --pair to add one.\n";
        return {};
    }
    for (const auto& device : devices) out << device.device_id << "  " << device.name << "\n";
    return {};
}

Status forget_device(Words args, std::ostream& out) {
    const auto word = forget_device_word(args);
    if (!word) return fail("forget which device? Give its name or id (see `corvane devices`)");
    const auto folder = existing_state_folder(args);
    if (!folder) return fail(folder.error());
    if (!*folder) return fail("no paired device is called {}", *word);
    const StateDir& state = **folder;
    if (auto readable = check_list_readable(state); !readable) return readable;

    // Byte for byte: an id typed in capitals, or a part of a name, names no device.
    const auto update = update_saved_devices(state.path, kPairedFile, [&](std::vector<SavedDevice>& devices) {
        return std::erase_if(devices, [&](const SavedDevice& device) {
                   return device.name == *word || device.device_id == *word;
               }) > 0;
    });
    if (!update.changed) return fail("no paired device is called {}", *word);
    if (!update.saved) return update.saved;
    out << "Forgot " << *word << ". It can no longer connect: a running host drops it within a few seconds.\n";
    return {};
}

}  // namespace corvane::host
