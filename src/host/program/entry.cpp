/*
 * Sorts a command line by its first word into a route: the window, a command, help, the version or
 * a refusal. One fixed table of option names decides which dashed words may open the window, and
 * one usage text serves both the help and the refusal message. A separate check turns away options
 * that a host installed as a service may not be given. Nothing here opens, starts or prints
 * anything; callers get a route, a text or a status.
 */
#include "corvane/host/entry.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvane/host/command_help.hpp"

namespace corvane::host {

namespace {

// Names are matched whole, so `--scale` is found but `--scale=fit` is not. The size must equal the
// number of names: a larger one would pad the table with empty names, and an empty word would then
// count as an option.
constexpr std::array<std::string_view, 48> kWindowOptions{
    "--link", "--connect", "--host", "--loopback", "--relay", "--name", "--state", "--max-stream",
    "--window", "--fullscreen", "--scale", "--keys", "--system-keys", "--no-clipboard",
    "--no-capture-for-games", "--capture-for-games", "--capture-with-cursor", "--no-sound", "--sound",
    "--data-saver", "--hdr", "--frame-rate", "--bitrate", "--resolution", "--virtual-display",
    "--no-virtual-display", "--no-gamepads", "--gamepads", "--open-tray-after", "--open-menu-after",
    "--show-quality-after", "--quality-after", "--quality", "--screenshot-after", "--screenshot",
    "--resize-after", "--resize", "--press-after", "--press", "--press-for", "--capture-after",
    "--zoom-after", "--zoom", "--mic-after", "--hdr-off-after", "--close-after", "--resume-after",
    "--exit-after",
};

constexpr std::string_view kUsage =
    R"(Usage: corvane [OPTIONS]            open the window, to connect to another computer
       corvane COMMAND [OPTIONS]

Commands:
  connect [OPTIONS]      the window, as with no command
  run [OPTIONS]          start the host (--pair prints a pairing link and QR code)
  install [--user]       keep the host running: as a systemd service (root), or
                         with --user for you only, from your sign-in on
  uninstall              stop either, and remove what install set up
  check-update [--install] [--channel release|dev]
                         say whether there is a later build, and with --install install it
  update PROGRAM [SIGNATURE-FILE]   hand a signed build to the installed service
  devices                list paired devices
  forget NAME-OR-ID      unpair a device
  privacy [OPTIONS]      what happens to this PC's screens while a client is connected
  wake-key               what this PC's wake key listens on
  tray                   the icon by the clock
  displays | encoders | sound-devices   list monitors, HEVC encoders, playback devices
  mic-setup              find the virtual cable for a client's microphone, or say how to make one
  version | --version | -V   say which build this is
  help | --help | -h         this list

Options of the window (with no command, or after connect):
  --host NAME            connect to this paired computer at once
  --connect              connect to the computer used last, at once
  --link LINK            pair with the host a corvane://pair link came from
  --state DIR            where its state is kept (default: ~/.config/Corvane/client)
  --fullscreen, --scale fit|fill|native, --keys position|shortcuts|literal, --system-keys,
  --no-clipboard, --no-sound, --data-saver, --frame-rate N, --bitrate MBPS, --resolution PERCENT,
  --virtual-display, --no-gamepads, --name NAME, --window X,Y,WxH, --max-stream WxH,
  --loopback, --relay

The host's options (--pair, --service, --display, --log-file, --mic-device, --input, --no-tray,
...) follow `run`: options alone never start a host.)";

// The reason completes the sentence built in refuse_service_options, so it starts in lower case
// and has no full stop.
struct RefusedOption {
    std::string_view option;
    std::string_view reason;
};

constexpr std::array<RefusedOption, 5> kServiceRefusals{{
    {"--state", "its state is kept in /opt/Corvane/state, which only root can change"},
    {"--log-file", "it logs to host.log in /opt/Corvane/state/host"},
    {"--pair",
     "pair from its icon by the clock (Show Pairing Code), or with `corvane run --pair` as root (a root "
     "console, or sudo), once it is installed"},
    {"--auto-approve-pairing",
     "a pairing is approved by an administrator, in the icon's pairing window or with `corvane run --pair`"},
    {"--service-pid", "the service sets it itself"},
}};

}  // namespace

std::span<const std::string_view> window_options() { return kWindowOptions; }

// Tells only whether the name is known; a value after it is not looked at.
bool is_window_option(std::string_view word) { return std::ranges::find(kWindowOptions, word) != kWindowOptions.end(); }

std::string_view usage_text() { return kUsage; }

// Only the first word picks the route, save that a request for help among the window's words
// changes it. The tests run in order: version and help come before the dash test, which would
// otherwise refuse `-V` and `--help`, as neither is in the window's table.
Route choose_route(Words words) {
    if (words.empty()) return Route::Window;
    const std::string_view first = words.front();
    if (first == "-V" || first == "version" || first == "--version") return Route::Version;
    if (first == "-h" || first == "/?" || first == "help" || first == "--help") return Route::Help;
    // Past this line a dashed first word is known to the window. So `--pair` alone is refused and
    // does not start a host, while `run --pair` goes on to Route::Command.
    if (first.starts_with('-') && !is_window_option(first)) return Route::Refused;
    // As after a command, help wins wherever it stands among the window's words: it opens nothing.
    if (first.starts_with("--")) return asks_for_help(words) ? Route::WindowHelp : Route::Window;
    if (first == "connect") return asks_for_help(words.subspan(1)) ? Route::WindowHelp : Route::Connect;
    return Route::Command;
}

// The word and the usage text go in as arguments, so braces in either are printed as they stand
// and not read as format fields.
std::string refused_word_text(std::string_view word) {
    return fmt::format("corvane: {} is not a command, and not an option of the window.\n\n{}\n", word, kUsage);
}

// The table's order, not the order typed, decides which option is reported: with both `--log-file`
// and `--state` given, the error names `--state`. Only the first match is reported.
Status refuse_service_options(Words words) {
    for (const auto& [option, reason] : kServiceRefusals) {
        if (has_flag(words, option)) return fail("a host installed as a service does not take {}: {}", option, reason);
    }
    return {};
}

}  // namespace corvane::host
