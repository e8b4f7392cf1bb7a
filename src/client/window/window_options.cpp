/*
 * Turns command line words into a `WindowOptions`, using small parsers for numbers, sizes, choices
 * and key lists. `read_window_options` works in two passes: first the values whose mistakes stop
 * the program's options from being read, returning the first error met, then the rest, where an
 * unreadable value simply counts as not given. Optional fields keep "not said" apart from an
 * explicit yes or no. Numbers outside a supported range are mostly pulled to its nearest end
 * rather than refused. The scripted actions, such as a screenshot or a resize, pair a delay with a
 * value and are set only when both are there.
 */
#include "corvane/client/window_options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>

#include "corvane/base/number_text.hpp"

namespace corvane::client {

namespace {

// Bitrates are held in bits a second, so these bounds are 0.5 and 100 megabits.
constexpr std::uint64_t kMinBitrate = 500'000;
constexpr std::uint64_t kMaxBitrate = 100'000'000;
constexpr std::uint32_t kMinResolution = 25;
constexpr std::uint32_t kMaxResolution = 100;
constexpr std::uint32_t kMaxFrameRate = 120;

constexpr std::string_view kBitrateError = "a bitrate is megabits a second (0.5 to 100), or auto";
constexpr std::string_view kResolutionError = "a resolution is hundredths of the window's pixels each way, 25 to 100";
constexpr std::string_view kQualityError = "--quality is MBPS,PERCENT";
constexpr std::string_view kWindowError = "--window is X,Y,WxH";

// A whole number with an optional sign.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    // One sign at most is taken off. What remains must be digits alone, so "", "-" and "+-5" are
    // all refused by the check below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Read as the negative magnitude, whose range holds the smallest value too.
    std::int64_t value = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Tests for overflow before it can happen. Division rounds towards zero, which gives the
        // lowest `value` that still has room for this digit. At -922337203685477580 a further 8
        // fits and gives exactly the smallest value, while a 9 is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The smallest value has no positive counterpart, so negating it would overflow.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// WxH: the texts before and after the first "x".
std::optional<Size> parse_size(std::string_view text) {
    // "1280x720" gives 1280 and 720. A second "x" stays in the height's text, so "1280x720x2" is
    // refused there.
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto width = parse_signed(text.substr(0, x));
    const auto height = parse_signed(text.substr(x + 1));
    if (!width || !height) return std::nullopt;
    return Size{*width, *height};
}

// A missing option and an unreadable number look the same to the caller: both give nothing, and no
// error is raised. It also serves for numbers that are not times, such as the steps of `--zoom`.
std::optional<double> seconds(Words words, std::string_view option) {
    const auto value = option_value(words, option);
    if (!value) return std::nullopt;
    const auto number = parse_float(*value);
    if (!number) return std::nullopt;
    return *number;
}

// A tri-state from the first of its words that is present.
struct TriWord {
    std::string_view flag;
    bool value;
};
// The order of this list decides, not the order on the command line, so when several of the words
// are present the earliest entry here wins.
std::optional<bool> first_flag(Words words, std::initializer_list<TriWord> order) {
    for (const auto& word : order) {
        if (has_flag(words, word.flag)) return word.value;
    }
    return std::nullopt;
}

// Never gives false: without the flag the option stays unset, which a caller can tell apart from a
// refusal.
std::optional<bool> on_when(Words words, std::string_view flag) {
    return has_flag(words, flag) ? std::optional<bool>(true) : std::nullopt;
}

// Hexadecimal USB usages joined by "+"; parts that do not read are skipped.
std::vector<std::uint16_t> parse_usages(std::string_view text) {
    std::vector<std::uint16_t> usages;
    while (true) {
        const auto plus = text.find('+');
        // Without a "+" the position is npos, and substr then takes the whole remaining text as
        // the last part.
        std::string_view part = text.substr(0, plus);
        while (part.starts_with("0x")) part.remove_prefix(2);
        const bool hex = !part.empty() && std::ranges::all_of(part, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        std::uint16_t usage = 0;
        if (hex) {
            // Base 16 in from_chars accepts no "0x", hence the prefix was removed above. A usage
            // beyond 16 bits reports an error and is skipped: "0x1A+zz+10000+04" gives 1A and 04.
            const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), usage, 16);
            if (error == std::errc{} && end == part.data() + part.size()) usages.push_back(usage);
        }
        if (plus == std::string_view::npos) return usages;
        text.remove_prefix(plus + 1);
    }
}

Result<std::optional<Scale>> read_scale(Words words) {
    const auto value = option_value(words, "--scale");
    // An absent option is a success holding nothing; only a word that is present and unknown is a
    // failure. `read_key_mapping` keeps the same distinction.
    if (!value) return std::nullopt;
    if (const auto scale = scale_from_word(*value)) return scale;
    return fail("--scale is fit, fill or native, not {}", *value);
}

Result<std::optional<KeyMapping>> read_key_mapping(Words words) {
    const auto value = option_value(words, "--keys");
    if (!value) return std::nullopt;
    if (const auto mapping = key_mapping_from_word(*value)) return mapping;
    return fail("--keys is position, shortcuts or literal, not {}", *value);
}

Result<std::optional<ScriptedQuality>> read_quality(Words words) {
    // The delay is read first, so without a readable `--quality-after` the `--quality` text is
    // never looked at and cannot cause an error.
    const auto after = seconds(words, "--quality-after");
    if (!after) return std::nullopt;
    const auto value = option_value(words, "--quality");
    if (!value) return std::nullopt;
    // Both halves go through the parsers of the single options and so share their limits and
    // rounding: "8,73" becomes 8,000,000 bits a second and 75 percent, and "auto,50" is accepted
    // too.
    const auto comma = value->find(',');
    if (comma == std::string::npos) return fail(std::string(kQualityError));
    auto bitrate = parse_bitrate(std::string_view(*value).substr(0, comma));
    if (!bitrate) return std::unexpected(std::move(bitrate.error()));
    auto resolution = parse_resolution(std::string_view(*value).substr(comma + 1));
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    return ScriptedQuality{.after = *after, .bitrate = *bitrate, .resolution = *resolution};
}

std::optional<float> parse_coordinate(std::string_view text) {
    const auto number = parse_float(text);
    if (!number) return std::nullopt;
    return static_cast<float>(*number);
}

// Parses a value once it is known to be there, the error of a bad one kept.
template <class T>
Result<std::optional<T>> optional_value(Words words, std::string_view option,
                                        Result<T> (*parse)(std::string_view)) {
    const auto value = option_value(words, option);
    if (!value) return std::nullopt;
    auto parsed = parse(*value);
    // The error has to be rewrapped because the result types differ: the parser gives a T, this
    // function an optional T.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::optional<T>(std::move(*parsed));
}

}  // namespace

// Only unreadable, infinite, zero or negative numbers are refused; others are brought into range.
// "2.5" gives 2,500,000, "0.1" is raised from 100,000 to 500,000, and "250" is lowered to
// 100,000,000.
Result<BitrateChoice> parse_bitrate(std::string_view text) {
    if (text == "auto") return AutomaticBitrate{};
    const auto megabits = parse_float(text);
    if (!megabits || !std::isfinite(*megabits) || !(*megabits > 0.0)) return fail(std::string(kBitrateError));
    // Held in floating point first, so that a huge value never overflows the conversion.
    const double bits = std::min(std::trunc(*megabits * 1'000'000.0), static_cast<double>(kMaxBitrate));
    return std::max(static_cast<std::uint64_t>(bits), kMinBitrate);
}

Result<std::uint32_t> parse_resolution(std::string_view text) {
    while (text.ends_with('%')) text.remove_suffix(1);
    const auto percent = parse_unsigned<std::uint32_t>(text);
    if (!percent) return fail(std::string(kResolutionError));
    // Clamping before rounding keeps the addition below from overflowing on a huge number.
    const std::uint32_t held = std::clamp(*percent, kMinResolution, kMaxResolution);
    const std::uint32_t remainder = held % 5;
    // Rounds to the nearest multiple of 5: 62 leaves 2 and goes down to 60, 63 leaves 3 and goes
    // up to 65. Both bounds are multiples of 5, so rounding cannot leave the range.
    const std::uint32_t rounded = remainder <= 2 ? held - remainder : held + (5 - remainder);
    return std::clamp(rounded, kMinResolution, kMaxResolution);
}

std::optional<std::uint32_t> parse_frame_rate(std::string_view text) {
    const auto rate = parse_unsigned<std::uint32_t>(text);
    if (!rate) return std::nullopt;
    // A rate of 0 becomes 1 and 240 becomes 120; only text that does not read gives nothing.
    return std::clamp(*rate, 1u, kMaxFrameRate);
}

Result<std::optional<WindowPlacement>> read_window_placement(Words words) {
    const auto value = option_value(words, "--window");
    if (!value) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = *value;
    // "10,20,800x600" splits into its three parts. With fewer commas the loop breaks early, and
    // the count check below reports the error. The parts are views into `value`, which must
    // outlive them.
    while (parts.size() < 3) {
        const auto comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (parts.size() < 3) return fail(std::string(kWindowError));
    const auto x = parse_coordinate(parts[0]);
    const auto y = parse_coordinate(parts[1]);
    const auto size = parse_size(parts[2]);
    if (!x || !y || !size) return fail(std::string(kWindowError));
    return WindowPlacement{
        .x = *x,
        .y = *y,
        .width = static_cast<float>(size->width),
        .height = static_cast<float>(size->height),
    };
}

// The fallible reads come first, so no options are built when one of them fails. Their order is
// visible to the user: with both a bad `--scale` and a bad `--bitrate`, only the scale is
// reported.
Result<WindowOptions> read_window_options(Words words, std::string_view computer_name) {
    // The values that can fail, in the order their errors are reported.
    auto scale = read_scale(words);
    if (!scale) return std::unexpected(std::move(scale.error()));
    auto key_mapping = read_key_mapping(words);
    if (!key_mapping) return std::unexpected(std::move(key_mapping.error()));
    auto bitrate = optional_value<BitrateChoice>(words, "--bitrate", parse_bitrate);
    if (!bitrate) return std::unexpected(std::move(bitrate.error()));
    auto resolution = optional_value<std::uint32_t>(words, "--resolution", parse_resolution);
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    auto quality = read_quality(words);
    if (!quality) return std::unexpected(std::move(quality.error()));
    // Only the error matters here. The placement is not stored in the options, but a malformed
    // `--window` still fails together with the other values.
    if (auto placement = read_window_placement(words); !placement) return std::unexpected(std::move(placement.error()));

    WindowOptions options;
    options.link = option_value(words, "--link");
    options.connect = has_flag(words, "--connect");
    options.host = option_value(words, "--host");
    options.loopback = has_flag(words, "--loopback");
    options.relay = has_flag(words, "--relay");
    options.device_name = option_value(words, "--name").value_or(std::string(computer_name));
    if (const auto max_stream = option_value(words, "--max-stream")) {
        // A size that does not read leaves both limits as they were, without an error.
        if (const auto size = parse_size(*max_stream)) {
            options.max_stream_width = size->width;
            options.max_stream_height = size->height;
        }
    }

    options.fullscreen = on_when(words, "--fullscreen");
    options.system_keys = on_when(words, "--system-keys");
    // There is a word for turning this off but none for turning it on, so the result is either
    // false or unset.
    options.clipboard = has_flag(words, "--no-clipboard") ? std::optional<bool>(false) : std::nullopt;
    options.capture_for_games = first_flag(words, {{"--no-capture-for-games", false},
                                                   {"--capture-for-games", true},
                                                   {"--capture-with-cursor", true}});
    // `--loopback` comes last, so it silences the sound only when neither explicit word is given;
    // `--loopback --sound` keeps it on.
    options.sound = first_flag(words, {{"--sound", true}, {"--no-sound", false}, {"--loopback", false}});
    options.data_saver = on_when(words, "--data-saver");
    options.virtual_display = first_flag(words, {{"--virtual-display", true}, {"--no-virtual-display", false}});
    options.hdr = on_when(words, "--hdr");
    // Loopback works as it does for sound, but with none of the words present this falls back to
    // true instead of staying unset.
    options.gamepads =
        first_flag(words, {{"--gamepads", true}, {"--no-gamepads", false}, {"--loopback", false}}).value_or(true);

    options.scale = *scale;
    options.key_mapping = *key_mapping;
    // An unreadable rate yields nothing, the same as leaving the option out.
    if (const auto rate = option_value(words, "--frame-rate")) options.frame_rate = parse_frame_rate(*rate);
    options.bitrate = *bitrate;
    options.resolution = *resolution;

    options.open_tray_after = seconds(words, "--open-tray-after");
    options.open_menu_after = seconds(words, "--open-menu-after");
    options.show_quality_after = seconds(words, "--show-quality-after");
    options.quality_after = std::move(*quality);
    if (const auto after = seconds(words, "--screenshot-after")) {
        if (auto path = option_value(words, "--screenshot")) {
            options.screenshot_after = ScriptedScreenshot{.after = *after, .path = std::move(*path)};
        }
    }
    if (const auto after = seconds(words, "--resize-after")) {
        const auto value = option_value(words, "--resize");
        // A missing `--resize` and one that does not read both end up as no size, so no resize is
        // scheduled.
        if (const auto size = value ? parse_size(*value) : std::nullopt) {
            options.resize_after = ScriptedResize{
                .after = *after,
                .width = static_cast<float>(size->width),
                .height = static_cast<float>(size->height),
            };
        }
    }
    if (const auto after = seconds(words, "--press-after")) {
        if (const auto keys = option_value(words, "--press")) {
            // The press is set even if none of its parts could be read; its list of usages is then
            // empty.
            options.press_after = ScriptedPress{.after = *after, .usages = parse_usages(*keys)};
        }
    }
    options.press_for = seconds(words, "--press-for");
    options.capture_after = seconds(words, "--capture-after");
    if (const auto after = seconds(words, "--zoom-after")) {
        if (const auto steps = seconds(words, "--zoom")) options.zoom_after = ScriptedZoom{.after = *after, .steps = *steps};
    }
    options.mic_after = seconds(words, "--mic-after");
    options.hdr_off_after = seconds(words, "--hdr-off-after");
    options.close_after = seconds(words, "--close-after");
    options.resume_after = seconds(words, "--resume-after");
    options.exit_after = seconds(words, "--exit-after");
    return options;
}

}  // namespace corvane::client
