/*
 * Builds the expected usage text from a table of literal lines, joined by line breaks with none
 * after the last.
 */
#pragma once

#include <string>

namespace corvane::test {

// The usage text as people read it, line by line, for checking the program's output byte for
// byte. Written out here rather than taken from the program.
inline std::string golden_usage() {
    // The array takes its length from the entries, so lines can be added or removed without
    // touching a count. An empty entry is a blank line in the text. Spaces inside the literals are
    // part of the comparison, so realigning a column here makes the check fail unless the
    // program's text changes with it.
    const char* lines[] = {
        "Usage: corvane [OPTIONS]            open the window, to connect to another computer",
        "       corvane COMMAND [OPTIONS]",
        "",
        "Commands:",
        "  connect [OPTIONS]      the window, as with no command",
        "  run [OPTIONS]          start the host (--pair prints a pairing link and QR code)",
        "  install [--user]       keep the host running: as a systemd service (root), or",
        "                         with --user for you only, from your sign-in on",
        "  uninstall              stop either, and remove what install set up",
        "  check-update [--install] [--channel release|dev]",
        "                         say whether there is a later build, and with --install install it",
        "  update PROGRAM [SIGNATURE-FILE]   hand a signed build to the installed service",
        "  devices                list paired devices",
        "  forget NAME-OR-ID      unpair a device",
        "  privacy [OPTIONS]      what happens to this PC's screens while a client is connected",
        "  wake-key               what this PC's wake key listens on",
        "  tray                   the icon by the clock",
        "  displays | encoders | sound-devices   list monitors, HEVC encoders, playback devices",
        "  mic-setup              find the virtual cable for a client's microphone, or say how to make one",
        "  version | --version | -V   say which build this is",
        "  help | --help | -h         this list",
        "",
        "Options of the window (with no command, or after connect):",
        "  --host NAME            connect to this paired computer at once",
        "  --connect              connect to the computer used last, at once",
        "  --link LINK            pair with the host a corvane://pair link came from",
        "  --state DIR            where its state is kept (default: ~/.config/Corvane/client)",
        "  --fullscreen, --scale fit|fill|native, --keys position|shortcuts|literal, --system-keys,",
        "  --no-clipboard, --no-sound, --data-saver, --frame-rate N, --bitrate MBPS, --resolution PERCENT,",
        "  --virtual-display, --no-gamepads, --name NAME, --window X,Y,WxH, --max-stream WxH,",
        "  --loopback, --relay",
        "",
        "The host's options (--pair, --service, --display, --log-file, --mic-device, --input, --no-tray,",
        "...) follow `run`: options alone never start a host.",
    };
    std::string usage;
    for (const char* line : lines) {
        // The break goes before each line and not after it, which leaves the end of the text bare.
        // The test for emptiness looks at the text so far, not at the line's position, so it
        // relies on the first entry having words: an empty first entry would lose its line break.
        // Later blank entries are fine. After "Commands:" has followed the blank entry, the text
        // holds two breaks in a row.
        if (!usage.empty()) usage += '\n';
        usage += line;
    }
    // The result does not end in a line break, so a caller comparing it with output that does must
    // add one.
    return usage;
}

}  // namespace corvane::test
