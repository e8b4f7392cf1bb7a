/*
 * Serves the sound commands by handing the work on: devices are listed from a fresh enumeration,
 * and microphone setup runs on the process's standard input and output.
 */
#include "corvane/host/sound_commands.hpp"

#include <iostream>

#include "sound/cable_setup.hpp"
#include "sound/sound_devices.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

Status sound_devices(std::ostream& out) {
    // Without a sound system there is no list to head: that is said first, and alone.
    auto devices = audio_device_enumerator();
    if (!devices) return fail(std::move(devices.error()));
    out << "Playback devices (for --mic-device, any part of a name will do):\n";
    auto list = (*devices)->playback_devices();
    if (!list) return fail(std::move(list.error()));
    for (const auto& device : *list) out << "  " << device.name << "\n";
    return {};
}

Status mic_setup(Words args, const ToolFinder& tool, const std::filesystem::path& download_folder) {
    // The console argument selects the longer overload, whose defaults supply the package and the
    // waiting times.
    return mic_setup(args, tool, download_folder, SetupConsole{std::cin, std::cout});
}

Result<std::filesystem::path> cable_setup_folder() {
    auto program_folder = program_files_dir();
    if (!program_folder) return fail(std::move(program_folder.error()));
    // Only the path is worked out here. Since download_vb_cable empties the folder it is given,
    // this one should hold nothing else.
    return *program_folder / "vb-cable-setup";
}

}  // namespace corvane::host
