/*
 * Checks how the words of the window's command line become WindowOptions: defaults, number
 * formats, limits, which of two conflicting flags wins, and which error is reported first. Tests
 * go through read when they look at an error and through read_ok when the words must be accepted;
 * many are tables of a text and its expected value. Bad text has two outcomes: some options ignore
 * it and keep their default, others fail the whole read with a message. read_window_placement is
 * also tested by itself, and its error fails the whole read too.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "corvane/client/window_options.hpp"

namespace corvane::client {
namespace {

using client::KeyMapping;
using client::Scale;

// DESK-7 is the fallback device name, used when the words give no --name value.
Result<WindowOptions> read(std::vector<std::string> words) { return read_window_options(words, "DESK-7"); }

// A refused line is recorded as a failure with its error chain, and the defaults are returned so
// that the caller's checks can still run. The error is only asked for when the expectation fails,
// since a successful result has none.
WindowOptions read_ok(std::vector<std::string> words) {
    auto options = read(std::move(words));
    EXPECT_TRUE(options.has_value()) << options.error().chain_text();
    return options.value_or(WindowOptions{});
}

TEST(WindowOptions, GivesTheDefaultsWithoutOptions) {
    const auto options = read_ok({});
    WindowOptions expected;
    expected.device_name = "DESK-7";
    EXPECT_EQ(options, expected);
    // Both sides above start from the same defaults, so that comparison would not notice a changed
    // default. The numbers here would.
    EXPECT_EQ(options.max_stream_width, 2560);
    EXPECT_EQ(options.max_stream_height, 1440);
    EXPECT_TRUE(options.gamepads);
    // sound is an optional, and this asks whether it holds a value: without options it is unset,
    // which differs from being turned off.
    EXPECT_FALSE(options.sound);
}

TEST(WindowOptions, ReadsEveryValueAndFlag) {
    // --unknown-word and the x after it are passed over without an error.
    const auto options = read_ok({
        "--link", "corvane://pair?host=ab", "--connect", "--host", "den", "--relay", "--name", "Laptop",
        "--state", "/tmp/x", "--max-stream", "1920x-1080", "--window", "1,2,3x4", "--fullscreen", "--scale", "fill",
        "--keys", "position", "--system-keys", "--no-clipboard", "--capture-with-cursor", "--no-sound",
        "--data-saver", "--hdr", "--frame-rate", "+60", "--bitrate", "auto", "--resolution", "80%%",
        "--no-virtual-display", "--no-gamepads", "--open-tray-after", "1", "--open-menu-after", "2.5",
        "--show-quality-after", "-1", "--quality-after", "3e0", "--quality", "12.5,55", "--screenshot-after", "4",
        "--screenshot", "/tmp/s.png", "--resize-after", "5", "--resize", "800x600", "--press-after", "6",
        "--press", "0xE0+04+zz", "--press-for", "0.25", "--capture-after", "7", "--zoom-after", "8", "--zoom", "-2",
        "--mic-after", "9", "--hdr-off-after", "10", "--close-after", "11", "--resume-after", "12",
        "--exit-after", "13", "--unknown-word", "x",
    });
    EXPECT_EQ(options.link, "corvane://pair?host=ab");
    EXPECT_TRUE(options.connect);
    EXPECT_EQ(options.host, "den");
    EXPECT_FALSE(options.loopback);
    EXPECT_TRUE(options.relay);
    EXPECT_EQ(options.device_name, "Laptop");
    EXPECT_EQ(options.max_stream_width, 1920);
    // The sign is kept and nothing is clamped here, so 1920x-1080 gives a height of -1080.
    EXPECT_EQ(options.max_stream_height, -1080);
    EXPECT_EQ(options.fullscreen, true);
    EXPECT_EQ(options.scale, Scale::Fill);
    EXPECT_EQ(options.key_mapping, KeyMapping::Position);
    EXPECT_EQ(options.system_keys, true);
    EXPECT_EQ(options.clipboard, false);
    EXPECT_EQ(options.capture_for_games, true);
    // An empty optional does not equal false, so this passes only if --no-sound was stored.
    EXPECT_EQ(options.sound, false);
    EXPECT_EQ(options.data_saver, true);
    EXPECT_EQ(options.hdr, true);
    EXPECT_EQ(options.frame_rate, 60u);
    EXPECT_EQ(options.bitrate, BitrateChoice{AutomaticBitrate{}});
    // Trailing percent signs are dropped, however many; 80 is already a multiple of five and
    // stays.
    EXPECT_EQ(options.resolution, 80u);
    EXPECT_EQ(options.virtual_display, false);
    EXPECT_FALSE(options.gamepads);
    EXPECT_EQ(options.open_tray_after, 1.0);
    EXPECT_EQ(options.open_menu_after, 2.5);
    // A negative time is a number like another and is kept.
    EXPECT_EQ(options.show_quality_after, -1.0);
    // The time comes from --quality-after, where 3e0 is 3.0, and the rest from --quality: 12.5
    // megabits times 1,000,000 is 12,500,000, and 55 is the resolution.
    EXPECT_EQ(options.quality_after,
              (ScriptedQuality{.after = 3.0, .bitrate = std::uint64_t{12'500'000}, .resolution = 55}));
    EXPECT_EQ(options.screenshot_after, (ScriptedScreenshot{.after = 4.0, .path = "/tmp/s.png"}));
    EXPECT_EQ(options.resize_after, (ScriptedResize{.after = 5.0, .width = 800.0f, .height = 600.0f}));
    EXPECT_EQ(options.press_after, (ScriptedPress{.after = 6.0, .usages = {0xE0, 0x04}}));
    EXPECT_EQ(options.press_for, 0.25);
    EXPECT_EQ(options.capture_after, 7.0);
    EXPECT_EQ(options.zoom_after, (ScriptedZoom{.after = 8.0, .steps = -2.0}));
    EXPECT_EQ(options.mic_after, 9.0);
    EXPECT_EQ(options.hdr_off_after, 10.0);
    EXPECT_EQ(options.close_after, 11.0);
    EXPECT_EQ(options.resume_after, 12.0);
    EXPECT_EQ(options.exit_after, 13.0);
}

TEST(WindowOptions, AnOptionTakesTheNextWordWhateverItIs) {
    const auto options = read_ok({"--host", "--relay"});
    EXPECT_EQ(options.host, "--relay");
    // The word serves twice: being taken as the host does not stop it from counting as a flag.
    EXPECT_TRUE(options.relay);
    // The last word has no value; only the first occurrence counts.
    EXPECT_EQ(read_ok({"--name"}).device_name, "DESK-7");
    EXPECT_EQ(read_ok({"--name", "a", "--name", "b"}).device_name, "a");
    // Case matters.
    EXPECT_FALSE(read_ok({"--Relay"}).relay);
}

TEST(WindowOptions, PairsThatSetOneFieldGoInTheirOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        // In the optional fields nullopt means the words did not decide, and false that something
        // was turned off. gamepads is a plain bool that starts as true.
        std::optional<bool> sound;
        bool gamepads;
        std::optional<bool> capture_for_games;
        std::optional<bool> virtual_display;
    };
    // The winner is not simply the last word: --gamepads followed by --loopback still leaves
    // controllers on. Nor is it always the positive flag: --no-capture-for-games beats its
    // opposite, while --sound, --gamepads and --virtual-display beat theirs.
    const Case cases[] = {
        {"nothing", {}, std::nullopt, true, std::nullopt, std::nullopt},
        {"loopback alone turns sound and controllers off", {"--loopback"}, false, false, std::nullopt, std::nullopt},
        {"sound with loopback keeps sound", {"--loopback", "--sound"}, true, false, std::nullopt, std::nullopt},
        {"gamepads with loopback keeps controllers", {"--gamepads", "--loopback"}, false, true, std::nullopt,
         std::nullopt},
        {"sound wins over no-sound", {"--no-sound", "--sound"}, true, true, std::nullopt, std::nullopt},
        {"gamepads wins over no-gamepads", {"--no-gamepads", "--gamepads"}, std::nullopt, true, std::nullopt,
         std::nullopt},
        {"no capture for games wins", {"--capture-for-games", "--no-capture-for-games"}, std::nullopt, true, false,
         std::nullopt},
        {"capture with cursor is capture for games", {"--capture-with-cursor"}, std::nullopt, true, true,
         std::nullopt},
        {"virtual display wins", {"--no-virtual-display", "--virtual-display"}, std::nullopt, true, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        const auto options = read_ok(c.words);
        EXPECT_EQ(options.sound, c.sound) << c.what;
        EXPECT_EQ(options.gamepads, c.gamepads) << c.what;
        EXPECT_EQ(options.capture_for_games, c.capture_for_games) << c.what;
        EXPECT_EQ(options.virtual_display, c.virtual_display) << c.what;
    }
}

TEST(WindowOptions, HoldsTheFrameRateWithinOneTo120AndIgnoresWhatIsNoWholeNumber) {
    // Whole numbers are held within 1 to 120, so 0 gives 1 and 500 gives 120. The text must first
    // fit 32 bits: 4294967295 becomes 120, but 4294967296 does not read and leaves the field
    // unset. A leading plus is accepted, a minus is not.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"0", 1u},          {"500", 120u},       {"60", 60u},          {"+30", 30u},
        {"120", 120u},      {"4294967295", 120u}, {"4294967296", std::nullopt}, {"60fps", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt},  {"-5", std::nullopt}, {"6.0", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_ok({"--frame-rate", text}).frame_rate, expected) << text;
}

TEST(WindowOptions, HoldsTheBitrateWithinItsRange) {
    // Megabits are multiplied by 1,000,000 and held within 500,000 to 100,000,000: 0.1 would be
    // 100,000 and is raised, 250 is cut. 1.0000005 gives 1,000,000, so the extra half bit does not
    // round up. 1e300 has to be limited before it becomes an integer, which could not hold it.
    const std::pair<const char*, BitrateChoice> cases[] = {
        {"0.1", std::uint64_t{500'000}},    {"250", std::uint64_t{100'000'000}}, {"8", std::uint64_t{8'000'000}},
        {"1.0000005", std::uint64_t{1'000'000}}, {"1e300", std::uint64_t{100'000'000}},
        {"5e-324", std::uint64_t{500'000}}, {"auto", AutomaticBitrate{}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_ok({"--bitrate", text}).bitrate, expected) << text;
    // Zero is refused rather than raised to the minimum, though the tiny 5e-324 above is accepted.
    // Infinity, nan, a unit after the number and auto in capitals fail as well, and the error ends
    // the whole read.
    for (const char* bad : {"0", "-1", "-0", "inf", "nan", "", "AUTO", "8mbps"}) {
        const auto options = read({"--bitrate", bad});
        ASSERT_FALSE(options) << bad;
        EXPECT_EQ(options.error().message(), "a bitrate is megabits a second (0.5 to 100), or auto") << bad;
    }
}

TEST(WindowOptions, RoundsTheResolutionToFivesWithinItsRange) {
    // Rounds to the nearest five, so 72 gives 70 and 73 gives 75, and holds the result within 25
    // to 100. The largest 32-bit number must end at 100: adding 2 to it for rounding in 32 bits
    // would wrap to 1, and the result would be 25.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"72%", 70}, {"73", 75}, {"5", 25}, {"100%%%", 100}, {"101", 100}, {"0", 25}, {"+51", 50}, {"98", 100},
        {"26", 25}, {"4294967295", 100},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_ok({"--resolution", text}).resolution, expected) << text;
    // Unlike a bad frame rate, these fail the read: a fraction, a minus, a space before the
    // percent sign, no digits at all, or a number beyond 32 bits.
    for (const char* bad : {"72.5", "%", "", "-50", "50 %", "4294967296"}) {
        const auto options = read({"--resolution", bad});
        ASSERT_FALSE(options) << bad;
        EXPECT_EQ(options.error().message(), "a resolution is hundredths of the window's pixels each way, 25 to 100")
            << bad;
    }
}

TEST(WindowOptions, ReadsTheQualityOnlyForAScriptedQualityChange) {
    // Without a time that reads as a number, --quality is not looked at, so even nonsense in it
    // causes no error.
    EXPECT_EQ(read_ok({"--quality", "nonsense"}).quality_after, std::nullopt);
    EXPECT_EQ(read_ok({"--quality-after", "x", "--quality", "nonsense"}).quality_after, std::nullopt);
    // A time without a --quality value sets up no change and is no error either.
    EXPECT_EQ(read_ok({"--quality-after", "1"}).quality_after, std::nullopt);
    EXPECT_EQ(read_ok({"--quality-after", "1", "--quality", "auto,72%"}).quality_after,
              (ScriptedQuality{.after = 1.0, .bitrate = AutomaticBitrate{}, .resolution = 70}));

    // The text is split at its first comma. 12 has none and fails as a whole; 5,50,60 leaves 50,60
    // as the resolution, which is no number; ,50 leaves an empty bitrate.
    const std::pair<const char*, const char*> failures[] = {
        {"12", "--quality is MBPS,PERCENT"},
        {"0,50", "a bitrate is megabits a second (0.5 to 100), or auto"},
        {"5,50,60", "a resolution is hundredths of the window's pixels each way, 25 to 100"},
        {",50", "a bitrate is megabits a second (0.5 to 100), or auto"},
    };
    for (const auto& [text, message] : failures) {
        const auto options = read({"--quality-after", "1", "--quality", text});
        ASSERT_FALSE(options) << text;
        EXPECT_EQ(options.error().message(), message) << text;
    }
}

TEST(WindowOptions, RefusesUnknownScalesAndKeyMappings) {
    EXPECT_EQ(read_ok({"--scale", "native"}).scale, Scale::Native);
    EXPECT_EQ(read_ok({"--keys", "literal"}).key_mapping, KeyMapping::Literal);
    // Names must match in case, so Fit is refused although fit is known. The message repeats the
    // word as it was given.
    EXPECT_EQ(read({"--scale", "Fit"}).error().message(), "--scale is fit, fill or native, not Fit");
    EXPECT_EQ(read({"--keys", "mac"}).error().message(), "--keys is position, shortcuts or literal, not mac");
}

TEST(WindowOptions, ReportsTheFirstBadOptionInItsOrder) {
    // The words stand in the reverse of the order in which errors are reported, so the report does
    // not follow the command line. The time 0 is a valid number, without which --quality would not
    // be read.
    const std::vector<std::string> all_bad{"--window", "1,2", "--quality-after", "0", "--quality", "x",
                                           "--resolution", "x", "--bitrate", "x", "--keys", "x", "--scale", "x"};
    const char* expected[] = {
        "--scale is fit, fill or native, not x",
        "--keys is position, shortcuts or literal, not x",
        "a bitrate is megabits a second (0.5 to 100), or auto",
        "a resolution is hundredths of the window's pixels each way, 25 to 100",
        "--quality is MBPS,PERCENT",
        "--window is X,Y,WxH",
    };
    // Mended one by one from the front of the order, each read reports the next.
    std::vector<std::string> words = all_bad;
    const std::pair<const char*, const char*> mends[] = {
        {"--scale", "fit"}, {"--keys", "shortcuts"}, {"--bitrate", "5"}, {"--resolution", "50"}, {"--quality", "5,50"},
        {"--window", "1,2,3x4"},
    };
    // Each round expects the error of option i and then mends that option. Round 0 reports --scale
    // and changes its x to fit, so round 1 gets as far as --keys.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto options = read(words);
        ASSERT_FALSE(options) << i;
        EXPECT_EQ(options.error().message(), expected[i]);
        // Finds the option's name by its whole text, so --quality does not stop at
        // --quality-after. The word after it is the value to replace.
        const auto at = std::ranges::find(words, mends[i].first);
        *std::next(at) = mends[i].second;
    }
    // With the six values mended the same words are accepted, so no further error was waiting
    // behind them.
    EXPECT_TRUE(read(words));
}

TEST(WindowOptions, ReadsTheWindowsPlace) {
    // No --window is a successful read that holds nullopt, not an error.
    EXPECT_EQ(read_window_placement(std::vector<std::string>{}), std::nullopt);
    // Parts after the third are ignored, here 99. Fractions and a negative position are accepted.
    const std::vector<std::string> four{"--window", "10.5,-20,1280x720,99"};
    EXPECT_EQ(read_window_placement(four),
              (WindowPlacement{.x = 10.5f, .y = -20.0f, .width = 1280.0f, .height = 720.0f}));
    // Refused are too few parts, an empty part, a part that is no number, a size lacking one side,
    // and a capital X.
    for (const char* bad : {"1,2", "1,2,3", "a,2,3x4", "1,2,3x", "1,2,x4", "", "1,,3x4", "1,2,3X4"}) {
        const std::vector<std::string> words{"--window", bad};
        const auto placement = read_window_placement(words);
        ASSERT_FALSE(placement) << bad;
        EXPECT_EQ(placement.error().message(), "--window is X,Y,WxH") << bad;
        EXPECT_FALSE(read(words)) << bad;
    }
}

TEST(WindowOptions, SizesThatDoNotReadLeaveTheirDefaults) {
    // The same text goes to both options. The stream size keeps its defaults, and the resize is
    // dropped although its time is good. In 1920x1080x2 the second half is 1080x2, which is no
    // number, and the last text is too large for 64 bits.
    for (const char* bad : {"1920", "1920x", "x1080", "1920x1080x2", "1920 x 1080", "99999999999999999999x1"}) {
        const auto options = read_ok({"--max-stream", bad, "--resize-after", "1", "--resize", bad});
        EXPECT_EQ(options.max_stream_width, 2560) << bad;
        EXPECT_EQ(options.max_stream_height, 1440) << bad;
        EXPECT_EQ(options.resize_after, std::nullopt) << bad;
    }
    EXPECT_EQ(read_ok({"--max-stream", "+1280x-0"}).max_stream_width, 1280);
    // The digits alone, 9223372036854775808, exceed the largest signed 64-bit number, so reading
    // them first and negating afterwards would fail.
    EXPECT_EQ(read_ok({"--max-stream", "-9223372036854775808x1"}).max_stream_width, INT64_MIN);
}

TEST(WindowOptions, ScriptedActionsNeedANumberAndTheirValue) {
    // An action needs both its time and its value. Here soon is no number, --zoom, --press and
    // --resize have no time, and --screenshot-after has no path; each is dropped without an error.
    const auto options = read_ok({"--open-tray-after", "soon", "--zoom", "2", "--screenshot-after", "1",
                                  "--press", "04", "--resize", "10x10", "--exit-after", "inf"});
    EXPECT_EQ(options.open_tray_after, std::nullopt);
    EXPECT_EQ(options.zoom_after, std::nullopt);
    EXPECT_EQ(options.screenshot_after, std::nullopt);
    EXPECT_EQ(options.press_after, std::nullopt);
    EXPECT_EQ(options.resize_after, std::nullopt);
    // Infinity counts as a number for a time, though a bitrate refuses it.
    EXPECT_EQ(options.exit_after, INFINITY);
    EXPECT_EQ(read_ok({"--zoom-after", "1", "--zoom", "many"}).zoom_after, std::nullopt);
}

TEST(WindowOptions, PressesTheHexadecimalUsagesThatRead) {
    // Pieces between plus signs are read as hexadecimal, and those that do not read are left out.
    // 10000 is 65536, one more than 16 bits hold, so only FFFF and 0 remain of that case. A
    // repeated 0x is dropped; a minus or a leading space makes a piece unreadable.
    const std::pair<const char*, std::vector<std::uint16_t>> cases[] = {
        {"0xE0+0x04+zz", {0xE0, 0x04}},
        {"e3+2C", {0xE3, 0x2C}},
        {"FFFF+10000+0", {0xFFFF, 0}},
        {"++", {}},
        {"0x0x1f", {0x1F}},
        {"-4+ 5", {}},
    };
    for (const auto& [text, usages] : cases) {
        const auto options = read_ok({"--press-after", "0", "--press", text});
        // The press is set up even when none of its pieces read; its list is then empty.
        ASSERT_TRUE(options.press_after) << text;
        EXPECT_EQ(options.press_after->usages, usages) << text;
    }
}

}  // namespace
}  // namespace corvane::client
