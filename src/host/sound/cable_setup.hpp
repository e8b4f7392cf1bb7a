#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>

#include "corvane/host/sound_commands.hpp"

// VB-CABLE, VB-Audio's virtual audio cable: what is played into "CABLE Input" comes out of
// "CABLE Output", which programs choose as their microphone. It is VB-Audio's program, not ours:
// its package is downloaded from VB-Audio, run only when it is byte for byte the one this
// program was written for.
namespace corvane::host {

// Where the package comes from and the SHA-256 it must have (64 lower-case hex digits).
struct CablePackage {
    std::string address;
    std::string sha256;
    // Why the package cannot be installed on this system at all; empty where it can.
    std::string not_here{};
};

// VB-Audio's package and the digest built into the program, or why this system cannot run it.
CablePackage vb_cable_package();

struct CableSetupTimes {
    std::chrono::milliseconds wait_for_cable = std::chrono::seconds(30);  // after the setup ends
    std::chrono::milliseconds look_every = std::chrono::seconds(1);
};

// The console mic-setup talks to.
struct SetupConsole {
    std::istream& in;
    std::ostream& out;
};

// Downloads the package into the folder (emptied first) with curl, checks its digest, and only
// then unpacks it with tar: the path of the setup program in it.
Result<std::filesystem::path> download_vb_cable(const ToolFinder& tool, const std::filesystem::path& folder,
                                                const CablePackage& package, std::ostream& out);

Status mic_setup(Words args, const ToolFinder& tool, const std::filesystem::path& download_folder,
                 SetupConsole console, const CablePackage& package = vb_cable_package(),
                 const CableSetupTimes& times = {});

// A setup's exit status as the messages show it: "exit code: 3", or for a code that is negative
// as a signed 32-bit number, its hexadecimal form ("exit code: 0xc0000005").
std::string exit_status_text(std::int32_t code);

}  // namespace corvane::host
