/*
 * Turns the command line's words into the settings of a host run. `read_host_options` fills one
 * `HostOptions` with the help of small readers that share a pattern: a failed reading is passed
 * up, an absent value gives the default or stays empty, and a number is then held to its range or
 * refused. `check_run_words` runs the same readers for their errors alone and drops the values. No
 * state is kept between calls, so the outcome depends on the words and on what the caller passes
 * in.
 */
#include "program/run_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/base/log.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/link/default_service.hpp"
#include "program/command_errors.hpp"
#include "sound/sound_devices.hpp"
#include "program/program_log.hpp"

namespace corvane::host {

namespace {

// The option's refusal for a number outside what it can mean, with the reason as its cause.
Error out_of_range(std::string_view option, std::string reason) {
    return Error(fmt::format("{} takes a number", option), {std::move(reason)});
}

// The whole part of a number held within the range of T; not-a-number gives 0.
template <class T>
T whole_within(double value) {
    // Not-a-number compares false with both bounds below, so without this line it would reach the
    // cast, whose result is then undefined.
    if (std::isnan(value)) return 0;
    constexpr auto lowest = static_cast<double>(std::numeric_limits<T>::min());
    // The largest value of a 64-bit type is no double; its nearest double (2^63 or 2^64) is
    // already past the range.
    constexpr auto top = static_cast<double>(std::numeric_limits<T>::max());
    // Both bounds are tested before the cast, since casting a double that does not fit T is
    // undefined. For a 32-bit unsigned T, -3 gives 0, 7.9 gives 7 and 5e9 gives 4294967295.
    if (value <= lowest) return std::numeric_limits<T>::min();
    if (value >= top) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// A rate out of range is held, not refused: 500 gives 240. The number must be finite, because
// `std::clamp` would hand a not-a-number on to the cast.
Result<std::uint32_t> frame_rate(Words words) {
    auto fps = finite_number_option(words, "--fps");
    if (!fps) return fail(std::move(fps.error()));
    if (!*fps) return kDefaultFps;
    // Held to 1..240 first, then cut: 59.94 gives 59 and 0.5 gives 1.
    return static_cast<std::uint32_t>(std::clamp(**fps, 1.0, 240.0));
}

// `given` tells a ceiling that was typed from the default, even when the two are the same number.
struct BitrateCeiling {
    std::int64_t bits_per_second = kDefaultMaxBitrate;
    bool given = false;
};

// The value is cut to whole bits before it is judged, so 0.9 becomes 0 and is refused, while 1e30
// is held to the largest 64-bit value. The refusal quotes the word as typed; dereferencing it
// relies on a number having just been read from the same option.
Result<BitrateCeiling> bitrate_ceiling(Words words) {
    auto ceiling = number_option(words, "--max-bitrate");
    if (!ceiling) return fail(std::move(ceiling.error()));
    if (!*ceiling) return BitrateCeiling{};
    // A ceiling of nothing (not a number, 0 or less once cut) would starve every stream.
    const auto bits = whole_within<std::int64_t>(**ceiling);
    if (std::isnan(**ceiling) || bits < 1) {
        return fail(out_of_range("--max-bitrate", fmt::format("`{}` is no number of bits a second above 0",
                                                              *option_value(words, "--max-bitrate"))));
    }
    return BitrateCeiling{bits, true};
}

// Wheel units a client's scroll unit turns. Above a whole notch (120) per unit a touch-pad's
// smallest stroke would already fling the page; below 0 the wheel would turn against the hand.
constexpr double kMostScrollSpeed = 120.0;

Result<double> scroll_speed(Words words) {
    auto speed = finite_number_option(words, "--scroll-speed");
    if (!speed) return fail(std::move(speed.error()));
    if (!*speed) return kDefaultScrollSpeed;
    // Asked as "not inside the range" so that a not-a-number, which fails both comparisons, would
    // be refused too. Both ends are allowed.
    if (!(**speed >= 0.0 && **speed <= kMostScrollSpeed)) {
        return fail(out_of_range("--scroll-speed", fmt::format("`{}` is no number of wheel units from 0 to {}",
                                                               *option_value(words, "--scroll-speed"),
                                                               kMostScrollSpeed)));
    }
    return **speed;
}

// An empty result means no display was chosen, which stays distinct from display 0. Odd numbers
// are held, not refused: 1.9 gives 1 and -1 gives 0.
Result<std::optional<std::uint32_t>> display_number(Words words) {
    auto display = number_option(words, "--display");
    if (!display) return fail(std::move(display.error()));
    if (!*display) return std::nullopt;
    return std::optional<std::uint32_t>(whole_within<std::uint32_t>(**display));
}

}  // namespace

// An absent word and an unreadable one both give none, which `read_host_options` replaces with the
// default speed. A mistyped speed therefore does not stop the host, unlike a mistyped rate
// control.
std::optional<std::uint32_t> parse_encoder_speed(const std::optional<std::string>& word) {
    if (!word) return std::nullopt;
    const auto speed = parse_unsigned<std::uint32_t>(*word);
    if (!speed) return std::nullopt;
    return *speed;
}

// The match is exact, so "CBR" gives none, and `read_host_options` turns that into an error.
std::optional<RateControl> parse_rate_control(std::string_view word) {
    if (word == "cbr") return RateControl::Cbr;
    if (word == "vbr") return RateControl::Vbr;
    if (word == "ldvbr") return RateControl::Ldvbr;
    return std::nullopt;
}

// Reports through the log alone: a device that is not found gives a warning and cannot fail the
// caller.
void check_mic_device(const std::string& name) {
    auto device = find_playback_device(name);
    if (device && !device->name.empty()) {
        log::info(kProgramLog, "sound: a client's microphone will play into {}", device->name);
        return;
    }
    // Reached when the lookup failed or when it found a device with an empty name. `error()` may
    // be read only in the first case.
    const Error reason = device ? Error("its name cannot be read") : device.error();
    log::warn(kProgramLog, "sound: --mic-device {}: {}", name, reason);
}

// Stops at the first bad option, so of two mistakes only the earlier one in this order is
// reported.
Result<HostOptions> read_host_options(Words words, std::string wake_token, const MicDeviceCheck& check_mic) {
    HostOptions options;
    options.name = option_value(words, "--name").value_or(computer_name());

    auto fps = frame_rate(words);
    if (!fps) return fail(std::move(fps.error()));
    options.fps = *fps;

    auto ceiling = bitrate_ceiling(words);
    if (!ceiling) return fail(std::move(ceiling.error()));
    options.max_bitrate = ceiling->bits_per_second;
    options.max_bitrate_given = ceiling->given;

    if (const auto source = option_value(words, "--source")) {
        const auto parsed = parse_capture_source(*source);
        if (!parsed) return fail("--source is display or test-pattern, not {}", *source);
        options.source = *parsed;
    }
    if (const auto input = option_value(words, "--input")) {
        const auto parsed = parse_input_mode(*input);
        if (!parsed) return fail("--input is inject, move-only or dry-run, not {}", *input);
        options.input = *parsed;
    }

    auto display = display_number(words);
    if (!display) return fail(std::move(display.error()));
    options.display = *display;

    options.software_encoder = has_flag(words, "--software-encoder");
    // Negated flags stand for settings that are on unless the word is given.
    options.gpu_frames = !has_flag(words, "--memory-frames");
    options.encoder_speed = parse_encoder_speed(option_value(words, "--encoder-speed")).value_or(kDefaultEncoderSpeed);

    auto scroll = scroll_speed(words);
    if (!scroll) return fail(std::move(scroll.error()));
    options.scroll_speed = *scroll;

    options.literal_keys = has_flag(words, "--literal-keys");
    options.follow_pointer = !has_flag(words, "--no-follow-pointer");
    options.follow_focus = !has_flag(words, "--no-follow-focus");
    options.audio = !has_flag(words, "--no-audio");
    options.audio_device = option_value(words, "--audio-device");
    options.mic = !has_flag(words, "--no-mic");
    options.mic_device = option_value(words, "--mic-device");
    // An empty check is allowed and skips the lookup, which lets `check_run_words` read the
    // options without logging about devices.
    if (options.mic_device && check_mic) check_mic(*options.mic_device);

    if (const auto mode = option_value(words, "--rate-control")) {
        const auto parsed = parse_rate_control(*mode);
        if (!parsed) return fail("--rate-control is cbr, vbr or ldvbr, not {}", *mode);
        options.rate_control = *parsed;
    }
    options.clipboard = !has_flag(words, "--no-clipboard");
    options.wake_token = std::move(wake_token);
    return options;
}

// Empty means no time limit, while 0 is a valid time that is over at once.
Result<std::optional<std::chrono::nanoseconds>> exit_after_option(Words words) {
    auto seconds = number_option(words, "--exit-after");
    if (!seconds) return fail(std::move(seconds.error()));
    if (!*seconds) return std::nullopt;
    // Past 2^62 nanoseconds (146 years) a deadline on the steady clock could overflow.
    constexpr double kMostSeconds = 4611686018.0;
    if (!(**seconds >= 0.0 && **seconds <= kMostSeconds)) {
        return fail(out_of_range("--exit-after", fmt::format("`{}` is no number of seconds from 0 to {}",
                                                             *option_value(words, "--exit-after"), kMostSeconds)));
    }
    // The limit above keeps the product below 2^62, so it fits the 64-bit count. 1.5 seconds gives
    // 1500000000.
    return std::optional<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(**seconds * 1e9))));
}

Result<std::optional<std::uint32_t>> service_pid_option(Words words) {
    const auto word = option_value(words, "--service-pid");
    if (!word) return std::nullopt;
    const auto pid = parse_unsigned<std::uint32_t>(*word);
    if (!pid) return fail(parse_error_with_message("--service-pid takes a process id", pid.error()));
    return std::optional<std::uint32_t>(*pid);
}

// Both conditions are needed: under another account the option has no effect here. Only its
// presence counts; whether it is a readable number is for `service_pid_option` to say.
bool runs_as_services_host(Words words, bool system_account) {
    return system_account && option_value(words, "--service-pid").has_value();
}

// The process id is checked only for the local system account, so a bad one is passed over
// otherwise.
Status check_run_words(Words words, bool local_system) {
    if (local_system) {
        if (auto pid = service_pid_option(words); !pid) return fail(std::move(pid.error()));
    }
    if (auto options = read_host_options(words, {}, nullptr); !options) return fail(std::move(options.error()));
    if (has_flag(words, "--auto-approve-pairing") && !option_value(words, "--state")) {
        return fail("--auto-approve-pairing is for tests, with a state folder of their own: give --state DIR");
    }
    if (auto checked = link::check_service_url_text(default_service_url(option_value(words, "--service"))); !checked) {
        return fail(host_start_error(checked.error()));
    }
    if (auto exit_after = exit_after_option(words); !exit_after) return fail(std::move(exit_after.error()));
    return {};
}

std::string default_service_url(const std::optional<std::string>& word) {
    return word.value_or(std::string(link::kDefaultServiceUrl));
}

// Size and write time joined: 2048 bytes written 1.5 seconds after 1970 give "2048-1500000000". An
// absent path, a file that cannot be asked or a time before 1970 gives an empty text, so two empty
// stamps do not show that two programs are the same.
std::string program_stamp(const std::optional<std::filesystem::path>& program) {
    if (!program) return {};
    std::error_code error;
    const auto size = std::filesystem::file_size(*program, error);
    if (error) return {};
    const auto written = std::filesystem::last_write_time(*program, error);
    if (error) return {};
    // The file clock's own starting point differs between standard libraries, so the time is moved
    // to the system clock first.
    const auto since_1970 = std::chrono::file_clock::to_sys(written).time_since_epoch();
    if (since_1970.count() < 0) return {};
    return fmt::format("{}-{}", size, std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count());
}

}  // namespace corvane::host
