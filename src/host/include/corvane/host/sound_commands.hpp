#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"

// The sound commands: `sound-devices` lists the playback devices, `mic-setup` installs the
// virtual audio cable a client's microphone plays into.
namespace corvane::host {

// Makes the command for one of the system's tools (system_tool_path).
using ToolFinder = std::function<platform::ProcessCommand(std::string_view tool)>;

// "Playback devices (for --mic-device, any part of a name will do):" and each name after two
// blanks; without a sound system to ask, only the error.
Status sound_devices(std::ostream& out);

// `mic-setup [--check] [--yes]` on the console: reports a cable already there, or downloads
// VB-CABLE into `download_folder`, checks it against the digest built into the program and runs
// its setup. With --check it only downloads and checks, in a temporary folder.
Status mic_setup(Words args, const ToolFinder& tool, const std::filesystem::path& download_folder);

// The folder "vb-cable-setup" of the program folder, where mic-setup downloads.
Result<std::filesystem::path> cable_setup_folder();

}  // namespace corvane::host
