/*
 * Pairs each command's help text with the words it takes, and judges a command line by them.
 * find_command_spec looks a word up in kCommands; check_command_words then walks the remaining
 * words against that entry and the arrays common to the commands, and reports help, a refusal with
 * its reason, or nothing to refuse. Values are stepped over, not parsed, so ranges and spellings
 * of values are not judged here. Nothing ties the option arrays to the help texts: a new option
 * needs adding to both. The tables are constant, so no call leaves anything behind for the next.
 */
#include "corvane/host/command_help.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "corvane/platform/made_input_devices.hpp"

namespace corvane::host {

namespace {

// Every command reads these: where its log goes (a last "--log-file" counts as absent, and the
// log then goes where it would without it) and whether it gives up the console.
constexpr std::array<std::string_view, 1> kCommonValuesAbsentAtEnd{"--log-file"};
constexpr std::array<std::string_view, 1> kCommonFlags{"--background"};

// The count in the type is kept by hand. One too small does not compile, but one too large leaves
// empty strings at the end, and an empty argument would then match as an option that takes a
// value. The same holds for the arrays below.
constexpr std::array<std::string_view, 15> kRunValues{
    "--state", "--service", "--name", "--source", "--display", "--input", "--max-bitrate", "--rate-control",
    "--scroll-speed", "--audio-device", "--mic-device", "--exit-after", "--fps", "--encoder-speed", "--service-pid",
};
// A frame rate or encoder speed at the very end keeps its default, and the service sets its
// own process id.
constexpr std::array<std::string_view, 3> kRunValuesAbsentAtEnd{"--fps", "--encoder-speed", "--service-pid"};
// A flag stands alone and the next word is read afresh. Opposites such as --tray and --no-tray
// pass together; which one wins is not settled here. --background is also in kCommonFlags, and
// being in either array is enough.
constexpr std::array<std::string_view, 16> kRunFlags{
    "--pair", "--software-encoder", "--memory-frames", "--literal-keys", "--no-follow-pointer", "--no-follow-focus",
    "--no-audio", "--no-mic", "--no-clipboard", "--pattern-noise", "--auto-approve-pairing", "--allow-loopback",
    "--force-relay", "--no-tray", "--tray", "--background",
};

// Shared by devices and forget, so an option added here is taken by both.
constexpr std::array<std::string_view, 1> kStateValue{"--state"};
// Only --idle-minutes may stand last without a value: `privacy --idle-minutes` passes, while
// `privacy --cover-screens` is refused with "--cover-screens needs a value".
constexpr std::array<std::string_view, 4> kPrivacyValues{"--cover-screens", "--lock-when-ended", "--idle-minutes",
                                                         "--state"};
// A last "--idle-minutes" only shows the settings.
constexpr std::array<std::string_view, 1> kPrivacyAbsentAtEnd{"--idle-minutes"};
constexpr std::array<std::string_view, 2> kWakeKeyValues{"--service", "--state"};
// A last "--service" asks the built-in service.
constexpr std::array<std::string_view, 1> kWakeKeyAbsentAtEnd{"--service"};
constexpr std::array<std::string_view, 1> kWakeKeyFlags{"--ask"};
constexpr std::array<std::string_view, 2> kMicSetupFlags{"--yes", "--check"};
// No array of options that may stand last goes with this one, so `encode-test --fps` is refused
// where `run --fps` passes. --input names a file here but a mode for run, which is no clash
// because each command has its own arrays.
constexpr std::array<std::string_view, 10> kEncodeTestValues{
    "--out", "--frames", "--fps", "--bitrate", "--size", "--keyframe-at", "--bitrate-at", "--rate-control", "--speed",
    "--input",
};
constexpr std::array<std::string_view, 3> kEncodeTestFlags{"--software-encoder", "--hdr", "--still"};
// Being listed makes an option allowed, not required: `capture-test` without --out passes
// check_command_words, and its absence is not reported from there.
constexpr std::array<std::string_view, 6> kCaptureTestValues{"--out",          "--seconds", "--width",
                                                             "--display",      "--speed",   "--rate-control"};
constexpr std::array<std::string_view, 1> kCaptureTestFlags{"--hdr"};
constexpr std::array<std::string_view, 2> kPreviewTestValues{"--out-dir", "--width"};

// So many plain words that any number is taken.
constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

// run_help_text searches this text for kRunInputLine, so that line has to stay here letter for
// letter, its line break included. The defaults shown are plain text and do not follow the code
// that applies them. In this and the other raw strings, a closing bracket followed directly by a
// double quote would end the text early.
constexpr std::string_view kRunHelp =
    R"(Usage: corvane run [OPTIONS]
Starts the host: shares this PC's displays, sound and clipboard with a paired client and takes its
keyboard, mouse, pen and controller input, until Ctrl+C.
Without a paired device, or with --pair, it prints a pairing link and its QR code; someone at this
PC answers each pairing request. As root without --state it runs on the service's identity: it
stops an installed service while it runs, takes the service's own options where its words give
none, and shows the PC's screen.

Where it meets its clients:
  --service URL          the signalling service (default: https://signal.corvane.app)
  --state DIR            keep the host's identity, paired devices and settings in DIR (default:
                         the service's folder when the service is installed or the host runs as
                         root; else ~/.config/Corvane/host)
  --name NAME            the name its clients see (default: this PC's name)
  --pair                 open a pairing window at start and print its link and QR code; as root,
                         for the service's identity (the host that the service starts pairs from
                         its icon by the clock and the window instead)
  --auto-approve-pairing approve pairings without asking (for tests; needs --state)
  --allow-loopback       let a session move to a direct path on this computer
  --force-relay          keep every session on the service's relay
What it sends:
  --source display|test-pattern   the desktop (default) or a moving test picture
  --pattern-noise        noise in the test picture, so that it never compresses well
  --display N            the display to show first
  --fps N                frames a second, 1 to 240 (default 60)
  --max-bitrate BPS      the highest bitrate, in bits a second (default 40000000)
  --rate-control cbr|vbr|ldvbr    the encoder's rate control (default ldvbr)
  --software-encoder     a software HEVC encoder only
  --memory-frames        hand pictures to the encoder in memory, not on the graphics card
  --encoder-speed N      the encoder's quality against speed, 0 (fastest) to 100 (default 50)
  --no-audio             no sound from this PC
  --audio-device NAME    the playback device whose sound is sent (any part of its name)
  --no-clipboard         no shared clipboard
What it takes:
  --input inject|move-only|dry-run   the client's input: injected (default), the pointer only, or
                         only logged
  --literal-keys         keys by the characters they type, not by their place
  --scroll-speed X       wheel speed (default 1.5)
  --no-follow-pointer    the picture does not follow the pointer to another display
  --no-follow-focus      the picture does not follow the window in front to another display
  --no-mic               no microphone from the client
  --mic-device NAME      the playback device a client's microphone plays into
How it runs:
  --exit-after SECONDS   end by itself after that many seconds
  --log-file FILE        write the log to FILE (default: standard error, or host.log with
                         --background)
  --background           no console: no questions, the log in host.log
  --tray, --no-tray      start the icon by the clock, or not (default: with --background)
  --service-pid PID      end with that process (the service sets it))";

// The line of run's help that names the input it takes, and the lines that stand for it where this
// PC makes no devices for a client's pen and controllers (the host's log says the same as it
// starts).
constexpr std::string_view kRunInputLine = "keyboard, mouse, pen and controller input, until Ctrl+C.\n";
// A format string, unlike the help texts: its one {} takes the reason no devices can be made, and
// any other brace added here would have to be doubled. It begins in mid-sentence because it
// follows "takes its" at the end of the line before, and it ends with a line break as
// kRunInputLine does, so the next paragraph line still starts on its own.
constexpr std::string_view kRunInputWithoutDevices =
    "keyboard and mouse input, until Ctrl+C. Not its pen or controllers here: a client's pen stays a\n"
    "pointer and its controllers stay with the client, as this PC makes no devices for them\n"
    "({}).\n";

constexpr std::string_view kDevicesHelp =
    R"(Usage: corvane devices [--state DIR]
Lists the devices paired with the host: each one's id and name. A device the running host
paired but could not save is listed too, with why. It changes nothing.
  --state DIR            the host's state folder, as given to `corvane run`)";

// The name has to reach the program as one word, since the table gives forget a single plain word:
// `forget Work PC` is refused at PC, while `forget "Work PC"` passes.
constexpr std::string_view kForgetHelp =
    R"(Usage: corvane forget NAME-OR-ID [--state DIR]
Unpairs a device, by its whole name or id as `corvane devices` shows it; a running host drops
it within a few seconds, or at once when it held the device without having saved it.
  --state DIR            the host's state folder, as given to `corvane run`)";

// The limits given here are not enforced by check_command_words: `--idle-minutes 5000` and
// `--cover-screens maybe` both pass it, as it only sees that a value follows.
constexpr std::string_view kPrivacyHelp =
    R"(Usage: corvane privacy [--cover-screens on|off] [--lock-when-ended on|off] [--idle-minutes N]
                       [--state DIR]
Shows, or changes, what the running host does to this PC's screens while a client is connected.
It asks the host over its control pipe, so the host must be running.
  --cover-screens on|off     cover the screens while a client is connected
  --lock-when-ended on|off   lock this PC when a session ends
  --idle-minutes N           end a session after N idle minutes (0: never; at most 1440)
  --state DIR                the state folder the host was started with (a host started with
                             --state is found only with the same --state))";

constexpr std::string_view kWakeKeyHelp =
    R"(Usage: corvane wake-key [--service URL] [--ask] [--state DIR]
Says what a wake key for this PC listens on (the service and the channel). A host folder without
an identity gets one, which the host started on that folder then keeps.
  --service URL          the signalling service (default: https://signal.corvane.app)
  --ask                  ask the service to wake this PC through the wake keys listening for it
  --state DIR            the host's state folder, as given to `corvane run`)";

constexpr std::string_view kDisplaysHelp =
    R"(Usage: corvane displays
Lists the displays: id, name, size and place, scale, refresh rate, primary, rotated and HDR.)";

constexpr std::string_view kEncodersHelp =
    R"(Usage: corvane encoders
Lists the HEVC encoders (hardware first) and every graphics adapter with its hardware encoders.)";

constexpr std::string_view kSoundDevicesHelp =
    R"(Usage: corvane sound-devices
Lists the playback devices, by the names --audio-device and --mic-device take.)";

constexpr std::string_view kMicSetupHelp =
    R"(Usage: corvane mic-setup [--yes] [--check]
Finds the virtual audio cable that a client's microphone plays into, so that programs on this PC
can record it; without one, says how to make one here: a PulseAudio null sink "CABLE Input" whose
monitor is the source "CABLE Output".
  --yes                  install without asking (VB-CABLE, a Windows driver: not here)
  --check                only download VB-CABLE's package and check it (not here))";

constexpr std::string_view kEncodeTestHelp =
    R"(Usage: corvane encode-test --out FILE [OPTIONS]
Feeds the host's HEVC encoder with the moving test picture (or raw frames, or a still picture
with a blinking mark), writes what it makes to FILE as an HEVC stream, and prints how many
frames came out, their bitrate and how long encoding took.
  --out FILE             the HEVC (Annex-B) file to write
  --frames N             frames to feed, at least 1 (default 300)
  --fps N                frames a second (default 60)
  --bitrate BPS          bits a second (default 8000000)
  --size WxH             picture size, even numbers from 64 (default 1920x1080)
  --keyframe-at N        also ask for a keyframe at frame N
  --bitrate-at FRAME:BPS change the bitrate just before that frame
  --rate-control cbr|vbr|ldvbr    (default ldvbr)
  --speed N              the encoder's quality against speed, 0 to 100
  --software-encoder     software encoders only
  --hdr                  10-bit pictures and HDR settings
  --still                an idle screen at two frames a second instead
  --input FILE           raw NV12 frames of --size from FILE instead of the test picture)";

constexpr std::string_view kCaptureTestHelp =
    R"(Usage: corvane capture-test --out FILE [OPTIONS]
Captures a display through the host's capture and encoder for a few seconds and writes the
stream to FILE as HEVC.
  --out FILE             the HEVC (Annex-B) file to write
  --seconds S            how long (default 3)
  --width W              the encoder's width; the height follows the display's (default 1920)
  --display ID           the display, by the id `corvane displays` shows (default: the first)
  --hdr                  HDR capture and 10-bit encoding
  --rate-control cbr|vbr|ldvbr    (default ldvbr)
  --speed N              the encoder's quality against speed, 0 to 100)";

constexpr std::string_view kPreviewTestHelp =
    R"(Usage: corvane preview-test --out-dir DIR [--width W]
Writes one small JPEG picture of every display, DIR/display-ID.jpg.
  --out-dir DIR          an existing folder for the pictures
  --width W              the pictures' width, at most 640 (default 320))";

// hdr_display_usage_error spells out the same form, ID on|off, in a string of its own, so a change
// to the command's words has to be made in both places.
constexpr std::string_view kHdrDisplayHelp =
    R"(Usage: corvane hdr-display ID on|off
Switches HDR on or off on the display with that id (`corvane displays`) and says what it is then.)";

constexpr std::string_view kVirtualDisplayHelp =
    R"(Usage: corvane virtual-display WIDTHxHEIGHT | off
Gives the Virtual Display Driver's display that size, at 60 Hz, or turns it off.)";

// A point left of or above the origin, such as -1920,0, gets through as a plain word, because only
// words that start with two dashes are held to be options.
constexpr std::string_view kLightHelp =
    R"(Usage: corvane light DISPLAY [X,Y ...]
Says how bright a display is, in nits, at the desktop points given and at its brightest spot.)";

// The words of run that install passes on are not compared with kRunValues or kRunFlags, as the
// table marks install unchecked. A misspelt option is therefore not refused by
// check_command_words.
constexpr std::string_view kInstallHelp =
    R"(Usage: corvane install [--user] [--with-mic] [--update-key KEY] [OPTIONS of run]
Keeps the host running: as the system's service CorvaneHost (as root), or with --user for you
only, from your sign-in to the desktop on.
  --user                 for you only: the program goes to ~/.local/share/Corvane and starts
                         from ~/.config/autostart
  --with-mic             also a virtual audio cable for a client's microphone (here it says how
                         to make one: a PulseAudio null sink)
  --update-key KEY       the key whose signed builds `corvane update` installs without root (the
                         service only; what `corvane-sign keygen` prints)
Every other option goes to the installed host as `corvane run` takes it, for example:
  --service URL          the signalling service (default: https://signal.corvane.app)
  --name NAME            the name its clients see (default: this PC's name))";

constexpr std::string_view kUninstallHelp =
    R"(Usage: corvane uninstall
Stops the host that install set up, and removes what install set up.)";

constexpr std::string_view kCheckUpdateHelp =
    R"(Usage: corvane check-update [--install] [--channel release|dev]
Says whether there is a later build, and with --install installs it.)";

constexpr std::string_view kUpdateHelp =
    R"(Usage: corvane update PROGRAM [SIGNATURE-FILE]
Hands a signed build to the installed service, which installs it.)";

constexpr std::string_view kTrayHelp =
    R"(Usage: corvane tray
The host's icon by the clock: its state, its menu and pairing approval.)";

// Commands started by something other than a person, like this one and the three below, still have
// a help text: check_command_words reports help for them before it skips their words, so `corvane
// service --help` can be answered without starting the service.
constexpr std::string_view kServiceHelp =
    R"(Usage: corvane service
The system service itself (CorvaneHost); the service manager starts it, not a person.)";

constexpr std::string_view kSetupHelp =
    R"(Usage: corvane setup
What the window asks of an administrator for the host on this PC; the window starts it.)";

constexpr std::string_view kFinishUpdateHelp =
    R"(Usage: corvane finish-update
The last step of a self-update; the update starts it.)";

constexpr std::string_view kSettleUpdateHelp =
    R"(Usage: corvane settle-update
Before each start of the service, an update left unsettled is taken up; the service manager runs it.)";

// In the order the help lists them: the usage text's commands first.
const std::array<CommandSpec, 24> kCommands{{
    {.word = "run", .help = kRunHelp, .values = kRunValues, .values_absent_at_end = kRunValuesAbsentAtEnd,
     .flags = kRunFlags},
    {.word = "install", .help = kInstallHelp, .checked = false},
    {.word = "uninstall", .help = kUninstallHelp, .checked = false},
    {.word = "check-update", .help = kCheckUpdateHelp, .checked = false},
    {.word = "update", .help = kUpdateHelp, .checked = false},
    {.word = "devices", .help = kDevicesHelp, .values = kStateValue},
    {.word = "forget", .help = kForgetHelp, .values = kStateValue, .plain_words = 1},
    {.word = "privacy", .help = kPrivacyHelp, .values = kPrivacyValues, .values_absent_at_end = kPrivacyAbsentAtEnd},
    {.word = "wake-key", .help = kWakeKeyHelp, .values = kWakeKeyValues, .values_absent_at_end = kWakeKeyAbsentAtEnd,
     .flags = kWakeKeyFlags},
    {.word = "tray", .help = kTrayHelp, .checked = false},
    {.word = "displays", .help = kDisplaysHelp},
    {.word = "encoders", .help = kEncodersHelp},
    {.word = "sound-devices", .help = kSoundDevicesHelp},
    {.word = "mic-setup", .help = kMicSetupHelp, .flags = kMicSetupFlags},
    {.word = "encode-test", .help = kEncodeTestHelp, .values = kEncodeTestValues, .flags = kEncodeTestFlags},
    {.word = "capture-test", .help = kCaptureTestHelp, .values = kCaptureTestValues, .flags = kCaptureTestFlags},
    {.word = "preview-test", .help = kPreviewTestHelp, .values = kPreviewTestValues},
    // These read their own plain words and say how they go; further words are ignored.
    {.word = "hdr-display", .help = kHdrDisplayHelp, .plain_words = kAnyNumber},
    {.word = "virtual-display", .help = kVirtualDisplayHelp, .plain_words = kAnyNumber},
    {.word = "light", .help = kLightHelp, .plain_words = kAnyNumber},
    {.word = "service", .help = kServiceHelp, .checked = false},
    {.word = "setup", .help = kSetupHelp, .checked = false},
    {.word = "finish-update", .help = kFinishUpdateHelp, .checked = false},
    {.word = "settle-update", .help = kSettleUpdateHelp, .checked = false},
}};

// The window is no entry in kCommands, so find_command_spec gives null for "connect" and
// check_command_words has no arrays for the options listed here. This text is reached through
// window_help_text alone.
constexpr std::string_view kWindowHelp =
    R"(Usage: corvane [OPTIONS]
       corvane connect [OPTIONS]
Opens the window: the paired hosts, pairing with a new host, and sessions with them. The options
that set up a session win over what was saved for the host; without them the saved choices hold.

Where it connects:
  --host NAME            connect at once to this paired host: its id, the start of its id, its
                         nickname or its name
  --connect              connect at once to the host connected to or paired with last
  --link LINK            pair with the host a corvane://pair link came from, then connect
  --loopback             let a session take a path on this computer (sound and controllers stay
                         off then, unless --sound or --gamepads is given)
  --relay                keep every session on the signalling service's relay
  --name NAME            this device's name as hosts see it (default: this computer's name)
  --state DIR            keep the paired hosts and this device's identity in DIR (default:
                         Corvane/client in APPDATA, else in XDG_CONFIG_HOME or ~/.config)
The window:
  --window X,Y,WxH       its place and inner size, in points (no larger than the screen takes)
  --max-stream WxH       the largest picture it asks a host for (default 2560x1440)
A session:
  --fullscreen           full screen
  --scale fit|fill|native   the picture whole, the window filled, or one pixel for one pixel
  --keys position|shortcuts|literal   a Mac's keys by their place, by their shortcut, or as labelled
  --system-keys          the system's shortcuts go to the host
  --no-clipboard         no shared clipboard
  --capture-for-games, --capture-with-cursor, --no-capture-for-games
                         capture the mouse by itself while a game hides the pointer, or not
  --sound, --no-sound    the host's sound, or none
  --data-saver           a smaller picture, fewer frames, less sound
  --hdr                  HDR pictures from a host that has them
  --frame-rate N         frames a second, 1 to 120
  --bitrate MBPS|auto    megabits a second (0.5 to 100), or as the host reckons
  --resolution PERCENT   hundredths of the window's pixels each way, 25 to 100
  --virtual-display, --no-virtual-display   a display of this window's size at the host, or not
  --gamepads, --no-gamepads   this computer's game controllers to the host, or not
For scripts, each S seconds after the window opened:
  --open-tray-after S    open the displays panel
  --open-menu-after S    open the session menu
  --show-quality-after S open the picture quality window
  --quality-after S --quality MBPS,PERCENT   choose the picture quality
  --screenshot-after S --screenshot PATH     write a PNG picture of the window
  --resize-after S --resize WxH              give the window that inner size
  --press-after S --press U+U+... [--press-for S]   press keys on the host (USB HID usages,
                         hexadecimal), and hold them that long
  --capture-after S      capture the mouse
  --zoom-after S --zoom N    zoom in by N steps
  --mic-after S          send the microphone
  --hdr-off-after S      turn HDR off
  --close-after S        put the window away in its corner
  --resume-after S       take it up again
  --exit-after S         end the session and close the window)";

// Compares whole words, case included, and gives false for an empty list. An option joined to its
// value, as in `--state=DIR`, is therefore not recognised as --state; the value has to be the next
// word.
bool among(std::span<const std::string_view> words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

bool is_help_word(std::string_view word) { return word == "--help" || word == "-h"; }

// Names the command twice so that the text also says where to look: for `forget --all` it reads
// "forget does not take --all; `corvane forget --help` lists what it takes".
std::string refusal(const CommandSpec& command, std::string_view word) {
    return fmt::format("{} does not take {}; `corvane {} --help` lists what it takes", command.word, word,
                       command.word);
}

}  // namespace

std::span<const CommandSpec> command_specs() { return kCommands; }

// Searches by the exact word and points into kCommands itself, so the result stays valid while the
// program runs and must not be freed. It is null for a word that is no command, an empty one
// included, and callers have to test for that before check_command_words or command_help_text,
// which both take a reference.
const CommandSpec* find_command_spec(std::string_view word) {
    const auto found = std::ranges::find(kCommands, word, &CommandSpec::word);
    return found == kCommands.end() ? nullptr : &*found;
}

// Expects args without the command's own word, which would otherwise be judged as a plain word and
// use up the one that forget allows. The order of the tests matters: help first, then options with
// a value, flags, and plain words last. With `forget Laptop --state /tmp/h`, Laptop is counted as
// plain, --state takes /tmp/h with it, and the loop ends with nothing refused.
WordsCheck check_command_words(const CommandSpec& command, Words args) {
    // Help wins wherever it stands, also as an option's value: a request for help never acts.
    if (asks_for_help(args)) return {WordsCheck::Kind::Help, {}};
    // Has to come after the help test, or `install --help` would pass as ordinary words and the
    // request for help would be lost.
    if (!command.checked) return {};
    // Counts the plain words let through so far. For `forget a b`, a raises it from 0 to 1, and b
    // is then refused because 1 is not below the limit of 1.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        // Being in either of these lists also makes a word an option with a value, as the next
        // test shows. That is why --log-file needs no place in the commands' own value arrays.
        const bool absent_at_end = among(command.values_absent_at_end, word) || among(kCommonValuesAbsentAtEnd, word);
        if (among(command.values, word) || absent_at_end) {
            // Only the last word can lack a value, as anything that follows an option counts as
            // its value. Leaving the loop for an option that may be absent skips nothing: the
            // words before it have already been checked.
            if (i + 1 == args.size()) {
                if (absent_at_end) break;
                return {WordsCheck::Kind::Refused, fmt::format("{} needs a value", word)};
            }
            // In `run --name --pair` the name is "--pair" and no pairing flag is seen. Without
            // this step a value such as the 30 in `--fps 30` would be judged as a word of its own
            // and refused.
            ++i;  // its value, whatever it looks like
            continue;
        }
        // Repeated flags pass, since no record is kept of those already seen.
        if (among(command.flags, word) || among(kCommonFlags, word)) continue;
        // The limit applies to words without two leading dashes, so an unknown `--word` is refused
        // even for commands that take any number of plain words. A single dash is not enough to
        // make an option: `-x` counts as plain.
        if (!word.starts_with("--") && plain < command.plain_words) {
            ++plain;
            continue;
        }
        // Stops at the first word that does not fit, so one run reports one mistake even if later
        // words are wrong too.
        return {WordsCheck::Kind::Refused, refusal(command, word)};
    }
    return {};
}

// Puts the word in as typed and does not look it up, so calling it only makes sense once
// find_command_spec has returned null.
std::string unknown_command_text(std::string_view word) {
    return fmt::format("unknown command {}; see the top of src/app/main.cpp", word);
}

std::string_view window_help_text() { return kWindowHelp; }

// Takes the answer about input devices as an argument instead of asking the platform, so both
// forms of the text can be had on any PC. A successful status gives kRunHelp unchanged; a failed
// one swaps a single line and shows the error's text as the reason.
std::string run_help_text(const Status& input_devices) {
    std::string help(kRunHelp);
    if (input_devices) return help;
    // The result is used without a test, which relies on kRunHelp containing the line. If the two
    // drift apart, find gives npos and replace throws std::out_of_range, and only on a PC that
    // makes no input devices.
    const auto at = help.find(kRunInputLine);
    // The error is read only here, after the successful case has returned. Its text goes in as an
    // argument, so braces in it are printed as they are. fmt::runtime puts off the check of the
    // format string until this call, where a bad placeholder throws instead of failing to compile.
    help.replace(at, kRunInputLine.size(), fmt::format(fmt::runtime(kRunInputWithoutDevices), input_devices.error().chain_text()));
    return help;
}

// Callers that show help should come through here and not read the entry's help field, which for
// run holds the text before any change for this PC. The platform is asked for run alone; other
// commands get a plain copy. The match is by word, so renaming run in the table means renaming it
// here.
std::string command_help_text(const CommandSpec& command) {
    if (command.word == "run") return run_help_text(platform::can_make_input_devices());
    return std::string(command.help);
}

// Looks at every word without regard to its place, so `run --name -h` counts as asking for help
// and a device called "-h" cannot be named on a command line. No words at all give false.
bool asks_for_help(Words words) { return std::ranges::any_of(words, is_help_word); }

}  // namespace corvane::host
