#include "corvane/host/state_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "control/control_client.hpp"
#include "corvane/base/local_time_text.hpp"
#include "program/device_word.hpp"
#include "program/running_host.hpp"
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

// What the running host of this folder holds that the list lacks, as its pipe says.
struct HostHolds {
    // The devices it paired but could not save, each with the host's note of why (a host that
    // marks no device says it once for all).
    std::vector<Device> held;
    // Set when its host runs and did not answer: it may hold devices unsaved that no one can see.
    std::optional<UnansweredHost> unanswered;
};

// Nothing held when no host runs, or it shows this user no list.
HostHolds held_only_by_the_host(Words args, const std::vector<SavedDevice>& saved) {
    const auto pipe = running_host_pipe(args);
    if (!pipe) return {};
    const auto asked_at = std::chrono::system_clock::now();
    auto reply = send_control_command(*pipe, command::State{});
    if (!reply && did_not_answer(reply.error())) return {{}, unanswered_host(std::move(reply.error()), *pipe, asked_at)};
    if (!reply || reply->error) return {};
    auto& state = reply->state;
    const bool marks = std::ranges::any_of(state.paired, [](const Device& device) { return device.not_saved.has_value(); });
    HostHolds holds;
    for (auto& device : state.paired) {
        if (lists_device(saved, device.device_id)) continue;
        if (!marks) device.not_saved = state.paired_problem;
        // Not in the file and not said to be unsaved: an outside change the host has yet to read.
        if (device.not_saved) holds.held.push_back(std::move(device));
    }
    return holds;
}

// The saved list, said to be only that: the host that may hold more did not answer.
Status list_saved_without_the_host(const StateDir& state, const std::vector<SavedDevice>& devices,
                                   const UnansweredHost& unanswered, std::ostream& out) {
    out << fmt::format("The Corvane host here has not answered since {}: it runs and holds its pipe, but may be stopped "
                       "or hung. Saved in {}, and so listed without any it holds unsaved:\n",
                       local_time_text(unanswered.since, std::chrono::system_clock::now()),
                       join_path(state.path, kPairedFile).string());
    if (devices.empty()) out << "None.\n";
    for (const auto& device : devices) out << device.device_id << "  " << device.name << "\n";
    return fail(unanswered.error.context(fmt::format("could not ask the host for the devices it holds unsaved: {}; {}",
                                                     unanswered_text(unanswered),
                                                     unanswered_advice(unanswered))));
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
    const auto holds = held_only_by_the_host(args, devices);
    if (holds.unanswered) return list_saved_without_the_host(**folder, devices, *holds.unanswered, out);
    const auto& held = holds.held;
    if (devices.empty() && held.empty()) {
        out << "No paired devices. Start the host with --pair to add one.\n";
        return {};
    }
    for (const auto& device : devices) out << device.device_id << "  " << device.name << "\n";
    // They connect now, and not once the host has ended: each says so under its line.
    for (const auto& device : held) out << device.device_id << "  " << device.name << "\n  " << *device.not_saved << "\n";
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
    const auto named = [&](const auto& device) { return device.name == *word || device.device_id == *word; };
    // A device the running host paired but could not save is in no file: only the host can let it go.
    auto holds = held_only_by_the_host(args, load_saved_devices(state.path, kPairedFile));
    auto& held = holds.held;
    std::erase_if(held, [&](const Device& device) { return !named(device); });
    const auto update = update_saved_devices(state.path, kPairedFile, [&](std::vector<SavedDevice>& devices) {
        return std::erase_if(devices, named) > 0;
    });
    // A silent host may hold the device unsaved: that it is in no file does not say it is unknown.
    if (holds.unanswered && !update.changed) {
        const auto& unanswered = *holds.unanswered;
        return fail(unanswered.error.context(fmt::format("could not ask the host whether it holds {}: {}; {}", *word,
                                                         unanswered_text(unanswered),
                                                         unanswered_advice(unanswered))));
    }
    if (!update.changed && held.empty()) return fail("no paired device is called {}", *word);
    // Without a change nothing was written, and a lock that could not be taken stopped nothing.
    // A list that could not be written still names the device, which then may still connect.
    if (update.changed && !update.saved) {
        return fail(update.saved.error().context(
            fmt::format("{} stays paired: the list of paired devices could not be saved without it", *word)));
    }
    if (!held.empty()) {
        const auto pipe = running_host_pipe(args);
        if (!pipe) return fail(pipe.error());
        for (const auto& device : held) {
            const auto reply = send_control_command(*pipe, command::Forget{device.device_id});
            if (!reply) return fail(reply.error().context(fmt::format("the running host did not forget {}", *word)));
            if (reply->error) return fail("the running host did not forget {}: {}", *word, *reply->error);
        }
    }
    if (holds.unanswered) {
        // The file no longer lists it; the host, which reads the file again as it goes on, still may.
        const auto& unanswered = *holds.unanswered;
        return fail(unanswered.error.context(fmt::format(
            "{} is no longer in the saved list, but {}: it drops {} only once it answers again; {}", *word,
            unanswered_text(unanswered), *word, unanswered_advice(unanswered))));
    }
    if (update.changed) {
        out << "Forgot " << *word << ". It can no longer connect: a running host drops it within a few seconds.\n";
    } else {
        out << "Forgot " << *word << ": the running host held it only in memory and has dropped it.\n";
    }
    return {};
}

}  // namespace corvane::host
