// The run command's options: HostOptions from the words, and the words around them.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "program/run_options.hpp"
#include "support/child_process.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// Feeds the words to read_host_options with a fixed token of 64 `f` characters, so a test can
// compare the token exactly. The callback notes each name it is handed in `checked`; with a null
// pointer the names are dropped. It returns nothing, so in these tests it cannot turn a device
// down.
Result<HostOptions> read(std::vector<std::string> words, std::vector<std::string>* checked = nullptr) {
    return read_host_options(words, std::string(64, 'f'), [checked](const std::string& name) {
        if (checked) checked->push_back(name);
    });
}

// Every default is spelled out here, so a changed default fails this test first. `--name` is the
// one option given, because the name used without it is not a fixed text.
TEST(RunOptions, DefaultsWithoutWords) {
    const auto options = read({"--name", "Desk"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->name, "Desk");
    EXPECT_EQ(options->fps, 60u);
    EXPECT_EQ(options->max_bitrate, 40'000'000);
    // Tells a default ceiling from one that was typed: the number alone could not, since someone
    // may type 40000000 as well.
    EXPECT_FALSE(options->max_bitrate_given);
    EXPECT_EQ(options->encoder_speed, 50u);
    EXPECT_EQ(options->scroll_speed, 1.5);
    EXPECT_EQ(options->display, std::nullopt);
    EXPECT_EQ(options->source, CaptureSource::Display);
    EXPECT_EQ(options->input, InputMode::Inject);
    EXPECT_EQ(options->rate_control, RateControl::Ldvbr);
    EXPECT_TRUE(options->gpu_frames && options->follow_pointer && options->follow_focus && options->audio &&
                options->mic && options->clipboard);
    EXPECT_FALSE(options->software_encoder || options->literal_keys);
    EXPECT_EQ(options->audio_device, std::nullopt);
    EXPECT_EQ(options->mic_device, std::nullopt);
    EXPECT_EQ(options->wake_token, std::string(64, 'f'));
    // Without `--name` the reader still has to come up with some name; only its not being empty is
    // held here.
    EXPECT_FALSE(read({})->name.empty());
}

// Turns each switch away from its default, so a flag that is read but not carried into HostOptions
// shows up.
TEST(RunOptions, FlagsAndTexts) {
    std::vector<std::string> checked;
    const auto options = read({"--software-encoder", "--memory-frames", "--literal-keys", "--no-follow-pointer",
                               "--no-follow-focus", "--no-audio", "--audio-device", "HDMI", "--no-mic", "--mic-device",
                               "cable", "--no-clipboard", "--source", "test-pattern", "--input", "dry-run",
                               "--rate-control", "cbr", "--scroll-speed", "2.25"},
                              &checked);
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_TRUE(options->software_encoder && options->literal_keys);
    EXPECT_FALSE(options->gpu_frames || options->follow_pointer || options->follow_focus || options->audio ||
                 options->mic || options->clipboard);
    EXPECT_EQ(options->audio_device, "HDMI");
    EXPECT_EQ(options->mic_device, "cable");
    // Only the microphone's name goes through the callback; the `HDMI` given for `--audio-device`
    // must not appear in the list.
    EXPECT_EQ(checked, std::vector<std::string>{"cable"});
    EXPECT_EQ(options->source, CaptureSource::TestPattern);
    EXPECT_EQ(options->input, InputMode::DryRun);
    EXPECT_EQ(options->rate_control, RateControl::Cbr);
    EXPECT_EQ(options->scroll_speed, 2.25);
    EXPECT_EQ(read({"--input", "move-only", "--rate-control", "vbr"})->input, InputMode::MoveOnly);
    EXPECT_EQ(read({"--rate-control", "vbr"})->rate_control, RateControl::Vbr);
}

// Numbers that can be read but do not fit are bent into range instead of refused. The frame rate
// is cut to a whole number and held within 1 to 240, and the display is cut and held to what 32
// unsigned bits can carry. The encoder speed follows another rule: a word that is no fitting whole
// number falls back to 50.
TEST(RunOptions, NumbersAreHeldAndCut) {
    struct Case {
        std::vector<std::string> words;
        std::uint32_t fps;
        std::optional<std::uint32_t> display;
        std::uint32_t speed;
    };
    // Traced: 29.97 is cut to 29, not rounded to 30; 0.5 is cut to 0 and then raised to 1. Of two
    // `--fps` options the first wins, so 59.94 gives 59. An option that ends the words without a
    // value counts as not given. For the display, -1 and nan become 0, and 5e9 becomes the largest
    // 32-bit number.
    const Case cases[] = {
        {{"--fps", "500"}, 240, std::nullopt, 50},
        {{"--fps", "0"}, 1, std::nullopt, 50},
        {{"--fps", "0.5"}, 1, std::nullopt, 50},
        {{"--fps", "29.97"}, 29, std::nullopt, 50},
        {{"--fps", "59.94", "--fps", "30"}, 59, std::nullopt, 50},
        {{"--fps"}, 60, std::nullopt, 50},
        {{"--display", "-1"}, 60, 0, 50},
        {{"--display", "3.7"}, 60, 3, 50},
        {{"--display", "nan"}, 60, 0, 50},
        {{"--display", "5e9"}, 60, 4294967295u, 50},
        {{"--encoder-speed", "+70"}, 60, std::nullopt, 70},
        {{"--encoder-speed", "fast"}, 60, std::nullopt, 50},
        {{"--encoder-speed", ""}, 60, std::nullopt, 50},
        {{"--encoder-speed", "-1"}, 60, std::nullopt, 50},
        {{"--encoder-speed", "4294967296"}, 60, std::nullopt, 50},
        {{"--encoder-speed"}, 60, std::nullopt, 50},
    };
    for (const auto& c : cases) {
        const auto options = read(c.words);
        // Stops the whole test at the first refused case, since the checks below may only reach
        // into a result that holds options.
        ASSERT_TRUE(options) << c.words[0] << ": " << options.error().message();
        EXPECT_EQ(options->fps, c.fps) << c.words[0] << " " << c.words.back();
        EXPECT_EQ(options->display, c.display) << c.words[0] << " " << c.words.back();
        EXPECT_EQ(options->encoder_speed, c.speed) << c.words.back();
    }
}

// The ceiling is read as a floating number, cut to whole bits and held at the largest signed
// 64-bit value. So 2500000.9 gives 2500000, and 1e30 and even inf give the maximum, although inf
// is refused for `--fps`.
TEST(RunOptions, ABitrateCeilingIsAWholeNumberOfBitsAboveZero) {
    const auto given = read({"--max-bitrate", "8e6"});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->max_bitrate, 8'000'000);
    EXPECT_TRUE(given->max_bitrate_given);
    EXPECT_EQ(read({"--max-bitrate", "2500000.9"})->max_bitrate, 2'500'000);
    EXPECT_EQ(read({"--max-bitrate", "1e30"})->max_bitrate, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(read({"--max-bitrate", "inf"})->max_bitrate, std::numeric_limits<std::int64_t>::max());
}

// Each failure carries two layers: a message that names the option, compared in the table, and a
// cause that says what was wrong with the word, compared after the loop.
TEST(RunOptions, BadWordsFailWithTheirOptionsText) {
    struct Case {
        std::vector<std::string> words;
        const char* message;
    };
    // A word after an option is its value even when it starts with dashes, so `--fps --quiet`
    // fails, while a lone `--fps` keeps the default. Choices are matched by exact case. A ceiling
    // of 0.5 is refused because no whole bit is left of it. The last two rows show that the
    // reader's own order decides, not the order of the words: `--fps` is reported though
    // `--rate-control` came first.
    const Case cases[] = {
        {{"--fps", "fast"}, "--fps takes a number"},
        {{"--fps", "--quiet"}, "--fps takes a number"},
        // A frame rate that is no number at all would stop every stream.
        {{"--fps", "nan"}, "--fps takes a number"},
        {{"--fps", "inf"}, "--fps takes a number"},
        {{"--max-bitrate", "lots"}, "--max-bitrate takes a number"},
        // A ceiling of nothing would starve every stream.
        {{"--max-bitrate", "nan"}, "--max-bitrate takes a number"},
        {{"--max-bitrate", "0"}, "--max-bitrate takes a number"},
        {{"--max-bitrate", "-5000000"}, "--max-bitrate takes a number"},
        {{"--max-bitrate", "0.5"}, "--max-bitrate takes a number"},
        {{"--source", "Display"}, "--source is display or test-pattern, not Display"},
        {{"--input", "inject!"}, "--input is inject, move-only or dry-run, not inject!"},
        {{"--display", "one"}, "--display takes a number"},
        {{"--scroll-speed", ""}, "--scroll-speed takes a number"},
        // One turn of a client's wheel must stay a few notches on the host's.
        {{"--scroll-speed", "nan"}, "--scroll-speed takes a number"},
        {{"--scroll-speed", "inf"}, "--scroll-speed takes a number"},
        {{"--scroll-speed", "-1e9"}, "--scroll-speed takes a number"},
        {{"--scroll-speed", "-0.5"}, "--scroll-speed takes a number"},
        {{"--scroll-speed", "121"}, "--scroll-speed takes a number"},
        {{"--rate-control", "CBR"}, "--rate-control is cbr, vbr or ldvbr, not CBR"},
        // The first failing step decides.
        {{"--rate-control", "x", "--fps", "x"}, "--fps takes a number"},
        {{"--source", "x", "--input", "y"}, "--source is display or test-pattern, not x"},
    };
    for (const auto& c : cases) {
        const auto options = read(c.words);
        ASSERT_FALSE(options) << c.message;
        EXPECT_EQ(options.error().message(), c.message);
    }
    // The reason stays as the cause.
    EXPECT_EQ(read({"--max-bitrate", "0"}).error().causes(),
              std::vector<std::string>{"`0` is no number of bits a second above 0"});
    EXPECT_EQ(read({"--fps", "nan"}).error().causes(), std::vector<std::string>{"`nan` is not a finite number"});
    EXPECT_EQ(read({"--scroll-speed", "-1e9"}).error().causes(),
              std::vector<std::string>{"`-1e9` is no number of wheel units from 0 to 120"});
    // Both ends of the range belong to it: 0 and 120 pass, while -0.5 and 121 in the table above
    // fail.
    EXPECT_EQ(read({"--scroll-speed", "120"})->scroll_speed, 120.0);
    EXPECT_EQ(read({"--scroll-speed", "0"})->scroll_speed, 0.0);
}

// The name reaches both the callback and the options with its outer spaces, untrimmed. Both reads
// share one list, so its single entry also proves that `--mic-device` without a value never called
// the callback.
TEST(RunOptions, TheMicDeviceIsCheckedOnlyWhenGivenAndKeptAsGiven) {
    std::vector<std::string> checked;
    EXPECT_EQ(read({"--mic-device", " Cable IN "}, &checked)->mic_device, " Cable IN ");
    EXPECT_EQ(read({"--mic-device"}, &checked)->mic_device, std::nullopt);
    EXPECT_EQ(checked, std::vector<std::string>{" Cable IN "});
}

// The result holds an optional time: no value means that no limit was asked for, which differs
// from a limit of 0 seconds. Fractions survive down to a nanosecond.
TEST(RunOptions, ExitAfterIsATimeFromZeroToTheClocksReach) {
    EXPECT_EQ(*exit_after_option(std::vector<std::string>{"--exit-after", "30"}), 30s);
    EXPECT_EQ(*exit_after_option(std::vector<std::string>{"--exit-after", "0.25"}), 250ms);
    EXPECT_EQ(*exit_after_option(std::vector<std::string>{"--exit-after", "1e-9"}), 1ns);
    EXPECT_EQ(*exit_after_option(std::vector<std::string>{"--exit-after", "0"}), 0s);
    EXPECT_EQ(*exit_after_option(std::vector<std::string>{"--exit-after"}), std::nullopt);
    EXPECT_EQ(*exit_after_option(std::vector<std::string>{}), std::nullopt);
    // 1e10 is a proper number but still refused: as nanoseconds it is 1e19, more than the roughly
    // 9.22e18 a signed 64-bit count can hold. An empty word is an error too, unlike a missing one.
    for (const std::string word : {"-1", "nan", "inf", "-inf", "1e10", "soon", ""}) {
        const auto after = exit_after_option(std::vector<std::string>{"--exit-after", word});
        ASSERT_FALSE(after) << word;
        EXPECT_EQ(after.error().message(), "--exit-after takes a number") << word;
    }
}

// The stamp is the file's size in bytes, a dash, and its write time in nanoseconds since 1970.
// When it cannot be formed the result is an empty text, not an error.
TEST(RunOptions, TheServiceAndTheProgramStamp) {
    EXPECT_EQ(default_service_url(std::string("http://127.0.0.1:8787")), "http://127.0.0.1:8787");
    EXPECT_TRUE(default_service_url(std::nullopt).starts_with("https://"));

    const test::TempFolder folder;
    const auto program = folder.path() / "corvane";
    // The stream is a temporary, so the five bytes are written and the file closed by the end of
    // this statement. A later write would replace the time set below.
    std::ofstream(program) << "12345";
    // The extra 5 ns prove that the stamp keeps full precision: 1700000000 seconds and 5 ns become
    // 1700000000000000005.
    const auto at = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) + 5ns);
    std::filesystem::last_write_time(program, at);
    EXPECT_EQ(program_stamp(program), "5-1700000000000000005");
    EXPECT_EQ(program_stamp(folder.path() / "missing"), "");
    EXPECT_EQ(program_stamp(std::nullopt), "");
    // The file exists, but a time ten seconds before 1970 gives no stamp.
    std::filesystem::last_write_time(program, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(-10s)));
    EXPECT_EQ(program_stamp(program), "");
}

}  // namespace
}  // namespace corvane::host
