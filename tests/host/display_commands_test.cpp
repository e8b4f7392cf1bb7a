// The displays, encoders, hdr-display and capture-test commands on an X server of the test's own,
// with the display settings file saying what X11 cannot (names, scales, HDR, adapters).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "corvane/host/media_commands.hpp"
#include "program/capture_test.hpp"
#include "program/display_commands.hpp"
#include "program_fixture.hpp"
#include "support/crash_points.hpp"
#include "support/display_fixture.hpp"
#include "support/fake_hevc_encoder.hpp"
#include "support/log_capture.hpp"
#include "support/x_drawing.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// The negative high part shows that a LUID is printed as unsigned hexadecimal: -2 becomes fffffffe
// and 4660 becomes 00001234. LEFT has no entry, so it shows what a display gets by default, while
// MID can do HDR but has it off and RIGHT has it on.
constexpr std::string_view kSettings = R"({
  "adapters": [{"name": "Radeon RX 7600", "luid": {"high": -2, "low": 4660}},
               {"name": "Arc A380", "luid": {"high": 0, "low": 17}}],
  "displays": {"MID": {"name": "DELL U2720Q", "scale": 1.5, "refresh_hz": 144, "hdr_supported": true},
               "RIGHT": {"name": "A very long monitor name of 35 chars", "adapter": 1, "hdr_supported": true,
                         "hdr": true}}
})";

class DisplayCommands : public test::DisplayFixture {};

// Covers the derived parts of the listing. MID's size in points is its pixels divided by the
// scale: 1280 / 1.5 = 853.3, shown as 853, and 720 / 1.5 = 480. LEFT has no HDR word because its
// support is not set, the output number starts again at 0 on the second adapter, and a name too
// long for its column pushes the rest of the line along instead of being cut.
TEST_F(DisplayCommands, DisplaysListsEachMonitorInTwoLines) {
    carve_three();
    write_settings(kSettings);
    std::ostringstream out;
    ASSERT_TRUE(displays_command(out));
    // Each monitor named as RandR names it, on the X screen it divides.
    EXPECT_EQ(out.str(),
              fmt::format("  1  LEFT                         1280x720 px at (0, 0), 100 %, 1280x720 pt, 60 Hz\n"
                          "     RandR monitor LEFT (output screen) on X screen {0}.0 (adapter 0, output 0)\n"
                          "  2  DELL U2720Q                  1280x720 px at (1280, 0), 150 %, 853x480 pt, 144 Hz, HDR off\n"
                          "     RandR monitor MID on X screen {0}.0 (adapter 0, output 1)\n"
                          "  3  A very long monitor name of 35 chars 1280x1080 px at (2560, 0), 100 %, 1280x1080 pt, 60 "
                          "Hz, HDR on\n"
                          "     RandR monitor RIGHT on X screen {0}.0 (adapter 1, output 0)\n",
                          server_->display()));
}

TEST_F(DisplayCommands, EncodersListsTheMemoryEncodersThenEachAdapter) {
    carve_three();
    write_settings(kSettings);
    test::FakeHevcEncoders encoders;
    encoders.add_hardware({.name = "Fake Hardware Encoder", .adapter_luid = platform::AdapterLuid{-2, 4660}});
    encoders.add_software({.name = "Fake Software Encoder"});
    // Adapter encoders are not tied to a LUID in this fake, so both adapters below list both
    // names.
    encoders.add_adapter({.name = "Fake Adapter Encoder"});
    encoders.add_adapter({.name = "Another Adapter Encoder"});
    std::ostringstream out;
    ASSERT_TRUE(list_encoders(encoders, platform::system_displays(), out));
    EXPECT_EQ(out.str(),
              "hardware Fake Hardware Encoder (adapter fffffffe:00001234)\n"
              "software Fake Software Encoder\n"
              "adapter fffffffe:00001234 Radeon RX 7600: Fake Adapter Encoder, Another Adapter Encoder\n"
              "adapter 0:00000011 Arc A380: Fake Adapter Encoder, Another Adapter Encoder\n");
    // Each adapter is asked once, in the order of the settings file.
    EXPECT_EQ(encoders.adapters_asked, (std::vector<platform::AdapterLuid>{{-2, 4660}, {0, 17}}));
}

TEST_F(DisplayCommands, AnAdapterWithoutEncodersOrWhoseListFailsSaysSo) {
    write_settings(kSettings);
    test::FakeHevcEncoders encoders;
    encoders.add_system_software();
    // A failing query must not end the command: it still succeeds, and the adapter's line reads
    // the same as for one that has no encoder.
    encoders.adapter_list_fails = true;
    std::ostringstream out;
    ASSERT_TRUE(list_encoders(encoders, platform::system_displays(), out));
    EXPECT_EQ(out.str(),
              "software libx265 H.265 / HEVC\n"
              "adapter fffffffe:00001234 Radeon RX 7600: no hardware HEVC encoder\n"
              "adapter 0:00000011 Arc A380: no hardware HEVC encoder\n");
}

TEST_F(DisplayCommands, HdrDisplaySwitchesTheDisplayAndReadsItBack) {
    carve_three();
    write_settings(kSettings);
    const auto hdr_display_words = [](std::vector<std::string> words, std::ostream& out) {
        return hdr_display(words, platform::system_displays(), 0ms, out);
    };
    std::ostringstream out;
    ASSERT_TRUE(hdr_display_words({"2", "on"}, out));
    // A leading plus sign is accepted, and words after the second are ignored.
    ASSERT_TRUE(hdr_display_words({"+3", "off", "ignored"}, out));
    EXPECT_EQ(out.str(), "2 DELL U2720Q: HDR on\n3 A very long monitor name of 35 chars: HDR off\n");
    // The change has to be visible to a separate command too: MID went from off to on, RIGHT from
    // on to off.
    std::ostringstream listed;
    ASSERT_TRUE(displays_command(listed));
    EXPECT_NE(listed.str().find("144 Hz, HDR on\n"), std::string::npos) << listed.str();
    EXPECT_NE(listed.str().find("1280x1080 pt, 60 Hz, HDR off\n"), std::string::npos) << listed.str();

    // Each of these gets the usage text, whether a word is missing, the state is unknown or the
    // number does not parse. 4294967296 is 2^32, one more than an unsigned 32-bit id can hold.
    const std::vector<std::vector<std::string>> bad_words = {{}, {"3"}, {"3", "maybe"}, {"-3", "on"}, {"x", "on"},
                                                              {"4294967296", "on"}};
    for (const auto& words : bad_words) {
        const auto result = hdr_display_words(words, out);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error("hdr-display ID on|off"));
    }
    // A well-formed id that matches no display gets its own message instead of the usage text.
    const auto missing = hdr_display_words({"99", "on"}, out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(), "no display 99");
}

// What decode_file found: the count covers the whole file, while size and brightness are
// overwritten by each picture and so describe the last one.
struct DecodedFile {
    int pictures = 0;
    int width = 0;
    int height = 0;
    double mean_luma = 0;  // of the last picture
};

// Decodes a raw HEVC byte stream with libavcodec. The file has no container to mark where pictures
// begin, so a parser cuts it into units first, and each unit goes to the decoder, which is drained
// before the next is sent. A file without a decodable picture leaves the count at 0.
DecodedFile decode_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    DecodedFile decoded;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC));
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    // One thread rules out frame threading, which would hold pictures back for longer.
    decoder->thread_count = 1;
    EXPECT_EQ(avcodec_open2(decoder, decoder->codec, nullptr), 0);
    // Takes pictures until the decoder wants more input or has reached its end; both show as a
    // non-zero result.
    const auto take_pictures = [&] {
        while (avcodec_receive_frame(decoder, picture) == 0) {
            decoded.width = picture->width;
            decoded.height = picture->height;
            double sum = 0;
            for (int row = 0; row < picture->height; ++row) {
                for (int column = 0; column < picture->width; ++column) {
                    // Rows are linesize bytes apart, which may be more than the width, so the
                    // index must not use the width. Reading one byte per pixel from plane 0 holds
                    // for 8-bit luma.
                    sum += picture->data[0][row * picture->linesize[0] + column];
                }
            }
            decoded.mean_luma = sum / (picture->width * picture->height);
            ++decoded.pictures;
        }
    };
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    // Runs once more after the last byte is used up. The parser knows that a picture is complete
    // only when the next one starts, so the last unit comes out of this extra call with a length
    // of 0; ending the loop at left == 0 would lose it.
    for (bool more = true; more;) {
        more = left > 0;
        std::uint8_t* unit = nullptr;
        int unit_size = 0;
        const int used = av_parser_parse2(parser, decoder, &unit, &unit_size, data, static_cast<int>(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // The parser may take fewer bytes than it was offered, so the position moves by what it
        // used, also when no unit came out.
        data += used;
        left -= static_cast<std::size_t>(used);
        if (unit_size > 0) {
            // The packet only points at the bytes and has no buffer of its own, so freeing it
            // later does not free them.
            packet->data = unit;
            packet->size = unit_size;
            EXPECT_EQ(avcodec_send_packet(decoder, packet), 0);
            take_pictures();
        }
    }
    // A null packet tells the decoder that the stream has ended, after which it gives out the
    // pictures it still held for reordering.
    avcodec_send_packet(decoder, nullptr);
    take_pictures();
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    av_parser_close(parser);
    return decoded;
}

TEST_F(DisplayCommands, CaptureTestWritesADecodableStreamOfTheChosenDisplay) {
    carve_three();
    // Only the chosen display is white.
    const auto drawing = test::XDrawing::open(server_->display());
    ASSERT_TRUE(drawing);
    // Black over all three displays, then white over the 1280x1080 area of display 3 at x = 2560.
    // A capture of another display, or one with a wrong offset, would pull the mean brightness
    // down.
    drawing->fill(0, 0, 3840, 1080, 0, 0, 0);
    drawing->fill(2560, 0, 1280, 1080, 255, 255, 255);
    test::TempFolder folder;
    const std::string path = (folder.path() / "capture.hevc").string();
    // Half of the display's 1280 pixels, so the height must come out as 1080 / 2 = 540.
    const std::vector<std::string> words = {"--out", path, "--seconds", "2", "--display", "3", "--width", "640"};
    std::ostringstream out;
    const auto result = capture_test_command(words, out);
    ASSERT_TRUE(result) << result.error().chain_text();
    std::istringstream lines(out.str());
    // The command prints one line when it starts and one with the totals when it ends.
    std::string start;
    std::string end;
    std::getline(lines, start);
    std::getline(lines, end);
    EXPECT_TRUE(std::regex_match(start, std::regex(R"(display 3 \(RIGHT\) 1280x1080 -> 640x540, encoder .+)"))) << start;
    std::smatch totals;
    ASSERT_TRUE(std::regex_match(
        end, totals, std::regex(R"((\d+) frames, (\d+) bytes, capture-to-encoded \d+\.\d ms on average; wrote (.+))")))
        << end;
    EXPECT_EQ(totals[3], path);
    const auto decoded = decode_file(path);
    EXPECT_GE(decoded.pictures, 1);
    // Frames the encoder gives after the totals were taken are written but not counted.
    EXPECT_GE(decoded.pictures, std::stoi(totals[1]));
    EXPECT_EQ(decoded.width, 640);
    EXPECT_EQ(decoded.height, 540);
    // In limited range white is 235 and black is 16, so the margin of 6 leaves room for coding
    // loss but not for a picture with a sizeable black part.
    EXPECT_NEAR(decoded.mean_luma, 235, 6) << "white, limited range";
}

TEST_F(DisplayCommands, CaptureTestOutlivesItsXServerGoingAway) {
    carve_three();
    test::TempFolder folder;
    const std::string path = (folder.path() / "capture.hevc").string();
    // Copied before the server is killed, for the log line expected at the end.
    const std::string display = server_->display();
    test::LogCapture log;
    std::ostringstream out;
    // Written by the command's thread and read here only after join, so it needs no lock. The same
    // goes for out.
    Status result;
    std::thread command([&] {
        // Long enough that the server goes while it captures, however slowly a busy machine
        // brings out the first pictures.
        const std::vector<std::string> words = {"--out", path, "--seconds", "10", "--display", "1", "--width", "320"};
        result = capture_test_command(words, out);
    });
    // Once the first pictures are in, the server goes, as at an X restart or a log-out.
    const auto written = [&path] {
        // The overload with an error code does not throw. Until the command has made the file the
        // size query fails, and that counts as not yet written.
        std::error_code ignored;
        const auto size = std::filesystem::file_size(path, ignored);
        return !ignored && size > 0;
    };
    // Waits at most 200 x 50 ms = 10 s. If nothing has been written by then, the test goes on, and
    // the check for a decodable picture at the end tells.
    for (int waited = 0; waited < 200 && !written(); ++waited) std::this_thread::sleep_for(50ms);
    server_->kill_server();
    command.join();
    // Losing the display ends the capture early but is not an error of the command: what was
    // captured stays in the file.
    EXPECT_TRUE(result) << result.error().chain_text();
    const auto lines = log.targeted_lines();
    const auto gone = fmt::format("WARN corvane::capture: capture: the X display {} is gone", display);
    // Exactly one warning, so a capture loop that kept retrying and logging would fail here.
    EXPECT_EQ(std::ranges::count(lines, gone), 1) << ::testing::PrintToString(lines);
    EXPECT_GE(decode_file(path).pictures, 1);
}

TEST_F(DisplayCommands, PreviewTestWritesAJpegOfEachDisplayAtMost640Wide) {
    carve_three();
    test::TempFolder folder;
    const std::string dir = folder.path().string();
    std::ostringstream out;
    // Asks for 1000 to reach the cap of 640. At that width 1280x720 becomes 640x360 and 1280x1080
    // becomes 640x540.
    const std::vector<std::string> words = {"--out-dir", dir, "--width", "1000"};
    const auto result = preview_test_command(words, out);
    ASSERT_TRUE(result) << result.error().chain_text();
    std::istringstream lines(out.str());
    const std::vector<std::pair<int, std::string>> expected = {{1, "640x360"}, {2, "640x360"}, {3, "640x540"}};
    for (const auto& [id, size] : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::string path = fmt::format("{}/display-{}.jpg", dir, id);
        std::smatch bytes;
        ASSERT_TRUE(std::regex_match(line, bytes,
                                     std::regex(fmt::format(R"(display {}: {}, (\d+) bytes in \d+\.\d ms -> (.+))", id, size))))
            << line;
        EXPECT_EQ(bytes[2], path);
        ASSERT_TRUE(std::filesystem::exists(path));
        // The byte count in the printed line has to match what is on disk.
        EXPECT_EQ(std::filesystem::file_size(path), std::stoul(bytes[1]));
        std::ifstream file(path, std::ios::binary);
        char start[2] = {};
        file.read(start, 2);
        // FF D8 is the marker that every JPEG file starts with.
        EXPECT_EQ(static_cast<unsigned char>(start[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(start[1]), 0xD8);
    }

    // The command does not create the output folder, so a missing one shows up as a failed write
    // of a picture.
    const std::vector<std::string> missing = {"--out-dir", (folder.path() / "missing").string()};
    const auto refused = preview_test_command(missing, out);
    ASSERT_FALSE(refused);
    // The picture's path is named, the system's reason beneath it.
    const auto text = refused.error().chain_text();
    EXPECT_TRUE(text.starts_with("could not write " + missing[1] + "/display-")) << text;
    EXPECT_TRUE(text.ends_with(".jpg: No such file or directory")) << text;
}

// The height follows from the display's proportions, and both sides are rounded down to even
// numbers: 1080x1920 at width 1920 gives 1920 x 1920 / 1080 = 3413.3, so 3412. The limits take
// precedence over the proportions: a width of 10 would make 1920x1080 about 6 high, and both sides
// end at 64. A negative width ends at the same minimum.
TEST(DisplayCommandsCaptureTestSize, KeepsTheDisplaysProportionsWithinTheEncodersLimits) {
    struct Case {
        std::int64_t display_width, display_height, width;
        EncoderSize expected;
    };
    const std::vector<Case> cases = {
        {2560, 1440, 1920, {1920, 1080}},
        {1080, 1920, 1920, {1920, 3412}},
        {3840, 2160, 8000, {4046, 2276}},
        {1920, 1080, 10, {64, 64}},
        {1920, 1080, -5, {64, 64}},
        {1920, 1080, 1921, {1920, 1080}},  // 1921 x 1080.56, both rounded down to even
        {8000, 10, 1920, {1920, 64}},  // a sliver: the short side raised to 64
        {0, 1080, 1920, {960, 4096}},  // no proportions: 1920 x 8192, halved to 4096 high
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_test_size(c.display_width, c.display_height, c.width), c.expected)
            << c.display_width << "x" << c.display_height << " at " << c.width;
    }
}

// The commands as a user runs them: refusals end with exit code 1 and their text.
class DisplayCommandsProgram : public test::ProgramFixture {
protected:
    // Where Xvfb cannot start, the tests are skipped with its reason. The tests can therefore rely
    // on server_ being set.
    void SetUp() override {
        std::string why;
        server_ = test::Xvfb::start(why);
        if (!server_) GTEST_SKIP() << why;
    }
    // Runs the program as a child process with DISPLAY pointing at this test's server, so the
    // machine's own screens play no part.
    test::ChildResult run_on_display(const std::vector<std::string>& words) {
        return run(words, {{"DISPLAY", server_->display()}});
    }
    std::unique_ptr<test::Xvfb> server_;
};

TEST_F(DisplayCommandsProgram, RefusalsEndWithExitCode1AndTheirText) {
    // Never created by these cases: it is the output path handed to most of them, and its absence
    // is checked after each run.
    const std::string out = (temp() / "c.hevc").string();
    struct Refusal {
        std::vector<std::string> words;
        std::string message;
    };
    // The cause part appears only when parsing itself failed. "nan" and "-inf" do parse as
    // floating-point numbers and are refused afterwards, so they have no cause, while "soon" and
    // the empty word carry the parser's message. -9223372036854775809 is one below the smallest
    // signed 64-bit number, hence "too small" and not "invalid digit".
    const std::vector<Refusal> refusals = {
        {{"hdr-display", "3", "maybe"}, "hdr-display ID on|off"},
        {{"hdr-display", "3"}, "hdr-display ID on|off"},
        {{"hdr-display", "-3", "on"}, "hdr-display ID on|off"},
        {{"hdr-display", "99", "on"}, "no display 99"},
        {{"capture-test", "--seconds", "2"}, "--out FILE is required"},
        {{"preview-test", "--width", "320"}, "--out-dir DIR is required"},
        {{"preview-test", "--out-dir", out, "--width", "x"},
         "--width takes a whole number of pixels, not x\n\nCaused by:\n    invalid digit found in string"},
        {{"capture-test", "--out", out, "--seconds", "nan"}, "--seconds takes a number of seconds, not nan"},
        {{"capture-test", "--out", out, "--seconds", "-inf"}, "--seconds takes a number of seconds, not -inf"},
        {{"capture-test", "--out", out, "--seconds", "soon"},
         "--seconds takes a number of seconds, not soon\n\nCaused by:\n    invalid float literal"},
        {{"capture-test", "--out", out, "--seconds", ""},
         "--seconds takes a number of seconds, not \n\nCaused by:\n    cannot parse float from empty string"},
        {{"capture-test", "--out", out, "--width", "+-5"},
         "--width takes a whole number of pixels, not +-5\n\nCaused by:\n    invalid digit found in string"},
        {{"capture-test", "--out", out, "--width", "-9223372036854775809"},
         "--width takes a whole number of pixels, not -9223372036854775809\n\nCaused by:\n    number too small to fit "
         "in target type"},
        {{"capture-test", "--out", out, "--display", "99"}, "no display 99"},
        {{"capture-test", "--out", out, "--display", "first"},
         "--display takes a display's id (see `corvane displays`), not first\n\nCaused by:\n    invalid digit found in "
         "string"},
    };
    for (const auto& refusal : refusals) {
        const auto result = run_on_display(refusal.words);
        EXPECT_EQ(result.exit_code, 1) << refusal.words[1];
        // The whole error output is compared, so a stray log line or warning on it would fail the
        // case as well.
        EXPECT_EQ(result.err, "Error: " + refusal.message + "\n") << refusal.words[1];
        EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is made before the words are read";
    }
}

TEST_F(DisplayCommandsProgram, DisplaysAndEncodersAnswerOnTheirOwnOutput) {
    // No monitors are carved here, so the server's whole 1920x1080 screen has to be listed as a
    // display at the origin.
    auto result = run_on_display({"displays"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(^  \d+  .+ 1920x1080 px at \(0, 0\), 100 %)")))
        << result.out;
    result = run_on_display({"encoders"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("software libx265"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(": no hardware HEVC encoder\n"), std::string::npos) << result.out;
}

// A graphics card's encoder is reached through its render node alone, and never through the
// card's primary node (/dev/dri/card*), which belongs to the display server: whoever opens it
// while no display server holds it takes control of the card's screens. Every render node and
// primary node fails to open here, as where the render node is missing or refused, and strace
// keeps each try.
TEST_F(DisplayCommandsProgram, EncodersReachTheGraphicsCardThroughItsRenderNodeAlone) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    const auto log = temp() / "device-openings";
    // -f follows the threads and children as well. The inject expression makes the matching calls
    // fail with ENOENT, and the -P paths added below limit both the log and the failures to the
    // device nodes, so the program can still open its libraries and other files.
    std::vector<std::string> words{"-f", "-qq", "-o", log.string(), "-e", "trace=open,openat",
                                   "-e", "inject=open,openat:error=ENOENT"};
    // Render nodes are numbered from 128 and primary nodes from 0. Each loop names 64 of them,
    // whether they exist or not, because a try at a missing node has to be logged too.
    for (int node = 128; node < 192; ++node) words.insert(words.end(), {"-P", fmt::format("/dev/dri/renderD{}", node)});
    for (int node = 0; node < 64; ++node) words.insert(words.end(), {"-P", fmt::format("/dev/dri/card{}", node)});
    // The program and its argument come after all options, since strace takes the first word that
    // is not an option as the command to run.
    words.insert(words.end(), {test::corvane_program().string(), "encoders"});
    // LeakSanitizer cannot look at a traced process, and ends a sanitized build's run with an error.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and joined with a colon. The added one stands last, so it
    // overrides an earlier detect_leaks. An unset and an empty variable both give just the one
    // option.
    const auto traced_asan = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    const auto result = test::run_child(test::strace_program(), words,
                                        environment({{"DISPLAY", server_->display()}, {"ASAN_OPTIONS", traced_asan}}));
    // With all the device nodes refused the command still has to succeed and list the software
    // encoder.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("software libx265"), std::string::npos) << result.out;
    const auto openings = test::read_text(log);
    // Shows that the trace worked and a device was looked for. Without this, an empty log would
    // satisfy the check for primary nodes below.
    EXPECT_NE(openings.find("\"/dev/dri/renderD128\""), std::string::npos) << "no render node was tried:\n" << openings;
    EXPECT_EQ(openings.find("/dev/dri/card"), std::string::npos) << openings;
}

}  // namespace
}  // namespace corvane::host
