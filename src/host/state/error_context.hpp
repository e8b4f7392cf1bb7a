#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The context texts the host's commands and threads put over a failure at fixed places, each
// written once here. The failure stays as the cause (corvane::with_context or Error::context):
// a system failure keeps its code and message, an I/O failure its kind and message.
namespace corvane::host::context {

// The `update` command.
std::string signature_file(const std::filesystem::path& path);         // parsing the signature file
std::string read_signature_file(const std::filesystem::path& path);    // reading it
std::string read_program(const std::filesystem::path& path);           // opening the program file named
std::string not_the_program(const std::filesystem::path& program,      // the digests differ
                            const std::filesystem::path& signature_file);
std::string put_update(const std::filesystem::path& drop_folder);      // placing the update

// The encoder test tool.
std::string open_input(const std::filesystem::path& path);
std::string create_output(const std::filesystem::path& path);

// The hidden `setup` command: writing a file.
std::string write_file(const std::filesystem::path& path);

// The window's hosting controller: starting the installed program.
std::string start_installed(const std::filesystem::path& program);

// The control pipe server: creating the first pipe instance.
std::string make_control_pipe(std::string_view pipe_name);

// The host's `run` command: reading the value after "--service-pid".
std::string service_pid();

// The sound cable set-up: creating the download folder.
std::string create_download_folder(const std::filesystem::path& folder);

// The service's update folder watch.
inline constexpr std::string_view kStartFinishUpdate = "could not start what finishes the update";
inline constexpr std::string_view kEarlierUpdateInTheWay = "the program of the update before is in the way";

// The `mic-setup` command.
inline constexpr std::string_view kCableSetupWouldNotStart = "VB-CABLE's setup would not start";

// The encoder set-up.
inline constexpr std::string_view kTransformWithoutEvents = "an asynchronous transform without events";
inline constexpr std::string_view kHevcOutputRefused = "the HEVC output type was refused";
inline constexpr std::string_view kHevcMain10OutputRefused = "the HEVC Main 10 output type was refused";
inline constexpr std::string_view kP010InputRefused = "the P010 input type was refused";
inline constexpr std::string_view kStreamingDidNotBegin = "streaming did not begin";
inline constexpr std::string_view kStreamDidNotStart = "the stream did not start";

// The capture thread.
inline constexpr std::string_view kNoHdrColourSpaces = "the video processor has no colour spaces for HDR";
inline constexpr std::string_view kDesktopCopyNotOpened = "the desktop copy cannot be opened on the capture's device";

// The `light` command.
inline constexpr std::string_view kDisplayNotDuplicated = "the display cannot be duplicated";

// The control pipe server's showing of the pairing window.
inline constexpr std::string_view kTokenKindUnknown = "could not see what kind of token that user has";
inline constexpr std::string_view kNoOtherToken = "no other token for that user";

}  // namespace corvane::host::context
