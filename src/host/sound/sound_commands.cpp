#include "corvane/host/sound_commands.hpp"

#include <iostream>

#include "sound/cable_setup.hpp"
#include "sound/sound_devices.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

Status sound_devices(std::ostream& out) {
    out << "Playback devices (for --mic-device, any part of a name will do):\n";
    auto names = playback_device_names();
    if (!names) return fail(std::move(names.error()));
    for (const auto& name : *names) out << "  " << name << "\n";
    return {};
}

Status mic_setup(Words args, const ToolFinder& tool, const std::filesystem::path& download_folder) {
    return mic_setup(args, tool, download_folder, SetupConsole{std::cin, std::cout});
}

Result<std::filesystem::path> cable_setup_folder() {
    auto program_folder = program_files_dir();
    if (!program_folder) return fail(std::move(program_folder.error()));
    return *program_folder / "vb-cable-setup";
}

}  // namespace corvane::host
