#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/host/program_stamp.hpp"
#include "session/host_options.hpp"

// The run command's options: the HostOptions every session shares, and the words around them.
namespace corvane::host {

// `--encoder-speed`: an unsigned 32-bit decimal number with an optional leading "+", else none
// (no word, an empty word, a lone sign, any other character, or a value above 4294967295).
std::optional<std::uint32_t> parse_encoder_speed(const std::optional<std::string>& word);

// "cbr", "vbr" or "ldvbr", exactly; anything else gives none.
std::optional<RateControl> parse_rate_control(std::string_view word);

// Checks the `--mic-device` name once at start and says what it found; the name is kept as
// given whatever it found.
using MicDeviceCheck = std::function<void(const std::string& name)>;

// The check against the playback devices: "sound: a client's microphone will play into {}" with
// the device found, else the warning "sound: --mic-device {}: {}" with the reason.
void check_mic_device(const std::string& name);

// HostOptions from the words, in the order the options are read: --name (else the computer's
// name), --fps, --max-bitrate, --source, --input, --display, --software-encoder,
// --memory-frames, --encoder-speed, --scroll-speed, the input and sound flags, --audio-device,
// --no-mic, --mic-device (checked by `check_mic`), --rate-control, --no-clipboard. Fails with
// the first bad word's message: "{} takes a number" for a word that is no number, for a frame
// rate that is not finite and for a bitrate ceiling below one bit/s; "--source is display or
// test-pattern, not {}"; "--input is inject, move-only or dry-run, not {}"; "--rate-control is
// cbr, vbr or ldvbr, not {}".
Result<HostOptions> read_host_options(Words words, std::string wake_token, const MicDeviceCheck& check_mic);

// The time after which the host ends by itself (`--exit-after` seconds, fractions kept to the
// nanosecond), or none. Fails with "--exit-after takes a number" for a word that is no number,
// and for a negative, not finite or too large one (more than 2^62 nanoseconds, past which no
// clock can wait).
Result<std::optional<std::chrono::nanoseconds>> exit_after_option(Words words);

// The --service-pid word of a host the service started, as a process id; none without the
// option or its word. Fails with "--service-pid takes a process id" over the reader's reason.
Result<std::optional<std::uint32_t>> service_pid_option(Words words);

// Whether this host is the one the service started: it runs as the system's account and was
// given the service's process id. Here the system's account is also what an administrator's
// console runs as (root, through sudo or not), so the account alone does not tell the service's
// host from an administrator's own, which stops the service, prints its pairing link and asks
// its console.
bool runs_as_services_host(Words words, bool system_account);

// Reads every option of `run` as the start-up will, before anything starts: the first bad
// word's message (those of read_host_options and exit_after_option, "--auto-approve-pairing is
// for tests, with a state folder of their own: give --state DIR", "the host could not start: {}"
// for a service URL the link refuses, and, for the system account's host, the --service-pid
// message), so that a mistyped option never leaves a started host, a new identity or a stopped
// service behind.
Status check_run_words(Words words, bool local_system);

// The signalling service: the word after --service, else the built-in one.
std::string default_service_url(const std::optional<std::string>& word);

}  // namespace corvane::host
