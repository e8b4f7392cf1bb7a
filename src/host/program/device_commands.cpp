#include "corvane/host/state_commands.hpp"

#include <algorithm>

#include "program/device_word.hpp"
#include "corvane/host/saved_devices.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

std::optional<std::string> forget_device_word(Words args) {
    const auto state = std::ranges::find(args, "--state");
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (state != args.end() && it == std::next(state)) continue;
        if (!it->starts_with("--")) return *it;
    }
    return std::nullopt;
}

Status list_devices(Words args, std::ostream& out) {
    const auto state = host_state_dir(args);
    if (!state) return fail(state.error());
    const auto devices = load_saved_devices(state->path, kPairedFile);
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
    const auto state = host_state_dir(args);
    if (!state) return fail(state.error());

    // Byte for byte: an id typed in capitals, or a part of a name, names no device.
    const auto update = update_saved_devices(state->path, kPairedFile, [&](std::vector<SavedDevice>& devices) {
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
