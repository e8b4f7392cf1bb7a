// The encode-test command, run as a user runs it, its stream read back by libavcodec's own parser
// and decoder; and its figures and self-checking sink in-process.

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "program/encode_test.hpp"
#include "program_fixture.hpp"

namespace corvane::host {
namespace {

using test::ChildResult;

// Runs encode-test as a child process and checks its exit code, its printed lines and its error
// text. Where a run writes a stream, the file is decoded again, so the counts the command prints
// are held against pictures that really come out. The tests of the figures and options call their
// functions directly on small hand-made lists. The sink tests pass frames one after another
// through a single EncodeTestSinkState, which carries the open file, the stats, the next frame
// number and the broken flag from call to call.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Binary mode keeps every byte as written. A file that cannot be opened reads as an empty string,
// so a missing output shows up as a failed comparison in the caller.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Width and height are those of the last picture decoded, and stay 0 when none was.
struct DecodedStream {
    int pictures = 0;
    std::vector<int> keyframes;  // positions of the pictures the decoder calls keyframes
    int width = 0;
    int height = 0;
};

// An Annex-B file as a player reads it: libavcodec's HEVC parser finds the access units, a fresh
// decoder turns them into pictures.
DecodedStream decode_stream_file(const std::filesystem::path& path) {
    // Must live until the parse loop ends, as data points into it.
    const std::string bytes = file_text(path);
    DecodedStream decoded;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC));
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    // Has to be set before avcodec_open2 to take effect. One thread keeps the decoder from holding
    // pictures back for frame threading.
    decoder->thread_count = 1;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(avcodec_open2(decoder, decoder->codec, nullptr), 0);
    // Takes pictures until the decoder has no more to give, either because it needs another packet
    // or because it has been flushed. The position is noted before the count goes up, so the first
    // picture is 0.
    const auto take_pictures = [&] {
        while (avcodec_receive_frame(decoder, picture) == 0) {
            if (picture->key_frame != 0) decoded.keyframes.push_back(decoded.pictures);
            decoded.width = picture->width;
            decoded.height = picture->height;
            ++decoded.pictures;
        }
    };
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    // One more round with no data drains the parser's last access unit.
    for (bool last = false; !last;) {
        // Judged before the parse call, so the round that uses up the final bytes is not the last
        // one: left falls to 0 there, and the next round passes a size of 0 and ends the loop. An
        // empty file gets just that one round.
        last = left == 0;
        std::uint8_t* unit = nullptr;
        int unit_size = 0;
        const int used = av_parser_parse2(parser, decoder, &unit, &unit_size, data, static_cast<int>(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // The parser may take only part of what it is offered, so the position moves by what it
        // reports as used.
        data += used;
        left -= static_cast<std::size_t>(used);
        // A size of 0 means the access unit is not complete yet and more bytes are needed.
        if (unit_size > 0) {
            packet->data = unit;
            packet->size = unit_size;
            EXPECT_EQ(avcodec_send_packet(decoder, packet), 0) << "access unit after picture " << decoded.pictures;
            // Emptied after each packet, since a decoder whose output is full refuses the next
            // one.
            take_pictures();
        }
        if (left > 0) last = false;
    }
    // A null packet tells the decoder that the stream is over, which releases the pictures it
    // still holds for reordering.
    avcodec_send_packet(decoder, nullptr);
    take_pictures();
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    av_parser_close(parser);
    return decoded;
}

class EncodeTestCommand : public test::ProgramFixture {
protected:
    // Takes the words by value so that the command's name can be put in front of them without
    // touching the caller's list.
    ChildResult encode_test(std::vector<std::string> words) {
        words.insert(words.begin(), "encode-test");
        return run(words);
    }
    std::string out_file() const { return (temp() / "a.hevc").string(); }
};

// Sixty pictures with a keyframe asked at 30 on top of the one that opens the stream. The printed
// line is parsed first, and the file must then show the same number of pictures with keyframes at
// the same positions.
TEST_F(EncodeTestCommand, WritesAStreamThatLibavcodecDecodesFrameForFrame) {
    const auto result = encode_test({"--out", out_file(), "--frames", "60", "--size", "640x360", "--keyframe-at", "30"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Not const: the optional line about skipped pictures is erased below, so that the later lines
    // have the same index on a quick and on a busy machine.
    auto lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 4u) << result.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(encoder: .+ \(software\), 640x360 @60 fps, 8000 kbps)")))
        << lines[0];
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(lines[1], counts, std::regex(R"(frames out: (\d+) of 60; keyframes at \[0, (\d+)\])")))
        << lines[1];
    // An encoder that keeps up gives all 60 and the keyframe at 30; one that falls behind (a busy
    // machine) skips the pictures that newer ones overtook, says so, and the wish rides on the
    // next one encoded. The last picture is never skipped.
    const int frames_out = std::stoi(counts[1]);
    // With 57 pictures out, for example, the extra line has to begin "not out: 3 skipped".
    if (frames_out < 60) {
        ASSERT_EQ(lines.size(), 5u) << result.out;
        EXPECT_TRUE(std::regex_match(lines[2], std::regex("not out: " + std::to_string(60 - frames_out) +
                                                          R"( skipped: a newer frame came while the encoder was still busy \(it encoded \d+ in \d+\.\d s\))")))
            << lines[2];
        lines.erase(lines.begin() + 2);
    }
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(average \d+ kbps; encode mean \d+\.\d ms, worst \d+\.\d ms)")))
        << lines[2];
    EXPECT_EQ(lines[3], "wrote " + out_file());

    // The position counts pictures that came out, so skipping can only lower it. If pictures 28,
    // 29 and 30 are skipped, picture 31 becomes the keyframe and its position is 31 - 3 = 28. It
    // can never be 0, which the opening keyframe holds.
    const int second_keyframe = std::stoi(counts[2]);
    EXPECT_GT(second_keyframe, 0);
    EXPECT_LE(second_keyframe, 30);
    EXPECT_LT(second_keyframe, frames_out);
    EXPECT_LE(frames_out, 60);

    // Read from the file alone, so a count that the command printed wrongly cannot pass.
    const auto decoded = decode_stream_file(out_file());
    EXPECT_EQ(decoded.pictures, frames_out);
    EXPECT_EQ(decoded.keyframes, (std::vector<int>{0, second_keyframe}));
    EXPECT_EQ(decoded.width, 640);
    EXPECT_EQ(decoded.height, 360);
}

TEST_F(EncodeTestCommand, RawInputEndsAtItsLastWholeFrameAndTheAverageStillSpansTheFramesAsked) {
    // The block below closes the file, and so flushes it, before the command opens it.
    const auto input = temp() / "pictures.nv12";
    {
        // Two and a half 64x64 NV12 pictures.
        std::ofstream file(input, std::ios::binary);
        // NV12 has a full-size luma plane and half as many bytes of chroma: 64 * 64 * 3 / 2 = 6144
        // bytes a picture. The file holds 15360 bytes, and its last 3072 are too few for a third
        // picture.
        const std::string picture(64 * 64 * 3 / 2, '\x80');
        file << picture << picture << picture.substr(0, picture.size() / 2);
    }
    const auto result = encode_test({"--out", out_file(), "--size", "64x64", "--frames", "10", "--fps", "30",
                                     "--input", input.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[1], "frames out: 2 of 10; keyframes at [0]");
    EXPECT_EQ(lines[2], "not out: 8 not fed (the input file held 2)");
    // The average divides by 10 / 30 of a second, not by the two pictures' time.
    std::smatch kbps;
    ASSERT_TRUE(std::regex_search(lines[3], kbps, std::regex(R"(^average (\d+) kbps)")));
    // The average counts messages, each with an 18-byte head that the file lacks, hence the 2 *
    // 18. A file of 1000 bytes gives 1036 * 8 / 1000 / (1/3), about 24.9 kbps. Dividing by the
    // time of two pictures would give five times that, far outside the tolerance. The quarter
    // leaves room for the smaller fields of a message, and the 1 for rounding to whole kbps.
    const double expected = static_cast<double>(std::filesystem::file_size(out_file()) + 2 * 18) * 8 / 1000 / (10.0 / 30);
    EXPECT_NEAR(std::stod(kbps[1]), expected, expected * 0.25 + 1);
    EXPECT_EQ(decode_stream_file(out_file()).pictures, 2);
}

// Only the line is left out: the file is still written, as decoding it at the end shows.
TEST_F(EncodeTestCommand, TheIdleRunSendsAPictureEveryHalfSecondAndWritesNoWroteLine) {
    const auto result = encode_test({"--out", out_file(), "--size", "320x180", "--frames", "3", "--still"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(
        lines[1], figures,
        std::regex(R"(frames out: 3 of 3; first (\d+) bytes; the rest (\d+) bytes each on average \(largest (\d+)\))")))
        << lines[1];
    // The average leaves out the first picture, so the keyframe's size does not raise the figure
    // it is compared with.
    EXPECT_GT(std::stoul(figures[1]), std::stoul(figures[2])) << "the keyframe is the largest";
    // Equal is allowed, because two later pictures of one size make the average and the largest
    // the same.
    EXPECT_GE(std::stoul(figures[3]), std::stoul(figures[2]));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(an idle screen at two frames a second: \d+ kbps)")));
    const auto decoded = decode_stream_file(out_file());
    EXPECT_EQ(decoded.pictures, 3);
    EXPECT_EQ(decoded.keyframes, std::vector<int>{0});
}

// One row of the refusal table. The message is the first line of the error output without its
// "Error: ".
struct Refusal {
    std::vector<std::string> words;  // after --out FILE; "{input}" stands for a missing file's path
    std::string message;
    bool file_made;  // the output file exists (empty) after the refusal
};

// Besides the texts, this pins when each refusal happens. Words that cannot be parsed or combined
// are refused before the output file is created; a size the encoder will not take, a bad --speed
// and an input that cannot be opened are found after it.
TEST_F(EncodeTestCommand, RefusesBadWordsWithTheirTextsAndExitCode1) {
    // 4294967296 is 2^32, the first value too large for 32 bits. An empty value leaves nothing
    // after "not ", so that message ends in a space. Each row needs at least two words, because
    // the context below reads words[3].
    const std::vector<Refusal> refusals = {
        {{"--size", "1281x720"}, "encoder size 1281x720 must be even and at least 64", true},
        {{"--size", "1280"}, "--size is WxH", false},
        {{"--size", "x720"}, "--size is WxH, not x720", false},
        {{"--bitrate-at", "500"}, "--bitrate-at is FRAME:BPS", false},
        {{"--bitrate-at", "5:fast"}, "--bitrate-at is FRAME:BPS, not 5:fast", false},
        {{"--frames", ""}, "--frames takes a number of frames from 1 up, not ", false},
        {{"--frames", "-5"}, "--frames takes a number of frames from 1 up, not -5", false},
        {{"--frames", "0"}, "--frames takes a number of frames from 1 up, not 0", false},
        {{"--bitrate", "4294967296"}, "--bitrate takes a number of bits a second, not 4294967296", false},
        {{"--speed", "x"}, "--speed takes a whole number from 0 (fastest) to 100, not x", true},
        {{"--fps", "0"}, "--fps takes a number of frames a second from 1 up, not 0", false},
        {{"--hdr", "--still"},
         "--hdr works with the test pattern only, not with --still or --input (they give 8-bit pictures)", false},
        {{"--hdr", "--input", "{input}"},
         "--hdr works with the test pattern only, not with --still or --input (they give 8-bit pictures)", false},
        {{"--size", "64x64", "--input", "{input}"}, "could not open {input}", true},
    };
    const std::string missing = (temp() / "no-such-input.nv12").string();
    for (const auto& refusal : refusals) {
        // A file left by an earlier row would make the existence check below pass or fail for the
        // wrong reason.
        std::filesystem::remove(out_file());
        std::vector<std::string> words = {"--out", out_file()};
        for (const auto& word : refusal.words) words.push_back(word == "{input}" ? missing : word);
        std::string message = refusal.message;
        // 7 is the length of "{input}".
        if (const auto at = message.find("{input}"); at != std::string::npos) message.replace(at, 7, missing);

        const auto result = encode_test(words);
        const std::string context = words[2] + " " + words[3];
        EXPECT_EQ(result.exit_code, 1) << context;
        // Compares the first line only, as a cause may follow beneath it. With no line break, find
        // gives npos and substr keeps the whole text.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "Error: " + message) << context;
        EXPECT_EQ(std::filesystem::exists(out_file()), refusal.file_made) << context;
        // file_size throws for a file that does not exist, so it is asked only where one is
        // expected.
        if (refusal.file_made) {
            EXPECT_EQ(std::filesystem::file_size(out_file()), 0u) << context;
        }
    }
}

TEST_F(EncodeTestCommand, ABitrateChangeGetsALineOfTheWindowsBeforeAndAfterIt) {
    // The change comes 5 pictures before the end, too late for the second window to hold any
    // picture.
    const auto result = encode_test({"--out", out_file(), "--size", "64x64", "--frames", "40", "--fps", "120",
                                     "--bitrate-at", "35:200000"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto lines = lines_of(result.out);
    // A busy machine's encoder may skip pictures, which a line says after the count.
    if (lines.size() > 2 && lines[2].starts_with("not out: ")) lines.erase(lines.begin() + 2);
    // One line more than a plain run: the bitrate line takes index 3 and moves the "wrote" line to
    // 4.
    ASSERT_EQ(lines.size(), 5u) << result.out;
    // After the change the window starts at 65, past the 40 frames: empty.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(before frame 35: \d+ kbps; after: 0 kbps)"))) << lines[3];
    EXPECT_EQ(lines[4], "wrote " + out_file());
}

// The number reader's reason stays beneath the option's own message.
TEST_F(EncodeTestCommand, ARefusedNumberNamesItsOptionOverTheReadersReason) {
    // The text is split at the x: the width reads as 10 and the height is empty, which is the
    // reason given below the message. Reading fails before the size is checked against the
    // smallest allowed.
    const auto result = encode_test({"--out", out_file(), "--size", "10x"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: --size is WxH, not 10x\n\nCaused by:\n    cannot parse integer from empty string\n");
    // The refusal comes before the encoder line is printed.
    EXPECT_EQ(result.out, "");
}

// Without --out the command stops with no cause to give. With it, a missing folder is not created:
// opening the file fails and the system's reason follows as the cause.
TEST_F(EncodeTestCommand, NeedsAnOutputFileItCanCreate) {
    auto result = encode_test({"--frames", "3"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: --out FILE is required\n");

    result = encode_test({"--out", (temp() / "missing-folder" / "a.hevc").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: could not create " + (temp() / "missing-folder" / "a.hevc").string() +
                              "\n\nCaused by:\n    No such file or directory\n");
}

// Makes one stat per size, in order; the other fields keep their defaults, so no picture is a
// keyframe until a test marks it.
std::vector<FrameStat> stats_of(std::initializer_list<std::uint64_t> sizes) {
    std::vector<FrameStat> stats;
    for (const auto size : sizes) stats.push_back(FrameStat{.message_bytes = size});
    return stats;
}

// The rate is the window's bytes over the time its positions span, with the end left out. 5000
// bytes are 40 kilobits, and over 0.2 s that is 200 kbps. Cutting the end to the list also
// shortens the time: positions 2 to 100 count as two pictures, 280 kbps, and not as 98.
TEST(EncodeTestCommandFigures, WindowKbpsCountsThePositionsInsideTheList) {
    const auto stats = stats_of({1000, 2000, 3000, 4000});
    // Positions 1 and 2 at 10 pictures a second: 5000 bytes in 0.2 s.
    EXPECT_DOUBLE_EQ(window_kbps(stats, 10, 1, 3), 5000.0 * 8 / 1000 / 0.2);
    // The end is cut to the list.
    EXPECT_DOUBLE_EQ(window_kbps(stats, 10, 2, 100), 7000.0 * 8 / 1000 / 0.2);
    // Empty windows: past the list, no width, and a start past the end (a change before 30).
    EXPECT_EQ(window_kbps(stats, 10, 4, 10), 0);
    EXPECT_EQ(window_kbps(stats, 10, 2, 2), 0);
    EXPECT_EQ(window_kbps(stats, 10, 3, 1), 0);
    // An empty list and a start past the end together still give 0, with no division by a zero or
    // negative time.
    EXPECT_EQ(window_kbps(stats_of({}), 60, 30, 5), 0);
}

// A position is an index into the stats, which hold only pictures that came out, so it differs
// from the input's frame number once pictures are skipped.
TEST(EncodeTestCommandFigures, KeyframePositionsAreCountedAmongTheFramesOut) {
    auto stats = stats_of({10, 20, 30, 40});
    stats[0].keyframe = true;
    stats[3].keyframe = true;
    EXPECT_EQ(keyframe_positions(stats), (std::vector<std::size_t>{0, 3}));
    EXPECT_TRUE(keyframe_positions({}).empty());
}

// An unknown word or a missing value falls back to Ldvbr without an error, unlike the number
// options, which refuse a bad value.
TEST(EncodeTestCommandFigures, RateControlWordsAreCbrVbrOrElseLdvbr) {
    // Turns each braced list into a vector that lives until the call returns.
    const auto mode = [](std::vector<std::string> words) { return rate_control_option(words); };
    EXPECT_EQ(mode({"--rate-control", "cbr"}), RateControl::Cbr);
    EXPECT_EQ(mode({"--rate-control", "vbr"}), RateControl::Vbr);
    EXPECT_EQ(mode({"--rate-control", "abc"}), RateControl::Ldvbr);
    EXPECT_EQ(mode({"--rate-control"}), RateControl::Ldvbr);
    EXPECT_EQ(mode({}), RateControl::Ldvbr);
}

// --frames stands last with no value after it, so it counts as not given and the default of 300
// applies.
TEST(EncodeTestCommandFigures, OptionsTakeTheirDefaultsAndALastWordOptionIsAbsent) {
    const std::vector<std::string> words = {"--out", "a.hevc", "--frames"};
    const auto options = read_encode_test_options(words);
    ASSERT_TRUE(options) << options.error().chain_text();
    EXPECT_EQ(options->frames, 300u);
    EXPECT_EQ(options->fps, 60u);
    EXPECT_EQ(options->bitrate, 8'000'000u);
    EXPECT_EQ(options->width, 1920u);
    EXPECT_EQ(options->height, 1080u);
    // A leading plus is accepted in both halves of WxH and in the bitrate after the colon.
    const std::vector<std::string> plus = {"--out", "a", "--size", "+640x+360", "--bitrate-at", "90:+2000000"};
    const auto signed_options = read_encode_test_options(plus);
    ASSERT_TRUE(signed_options) << signed_options.error().chain_text();
    EXPECT_EQ(signed_options->width, 640u);
    EXPECT_EQ(signed_options->height, 360u);
    EXPECT_EQ(signed_options->bitrate_at->frame, 90u);
    EXPECT_EQ(signed_options->bitrate_at->bitrate, 2'000'000u);
}

TEST(EncodeTestCommandSink, WritesAnnexBAndRecordsTheMessageSizeKeyframeAndEncodeTime) {
    test::TempFolder temp;
    EncodeTestSinkState state;
    state.file.open(temp.path() / "out.hevc", std::ios::binary);
    // The parameter set is given bare, while the payload carries a 4-byte big-endian length before
    // its unit. The sink has to put a start code before both.
    const std::vector<std::uint8_t> vps = {0x40, 0x01, 0x0c};
    const std::vector<std::uint8_t> slice = {0x26, 0x01, 0xaf, 0x10};
    EncodedFrame frame{.parameter_sets = {vps},
                       .payload = {0, 0, 0, 4, 0x26, 0x01, 0xaf, 0x10},
                       .encode_ms = 3.5,
                       .width = 640,
                       .height = 360,
                       .keyframe = true};
    encode_test_sink(state, frame);
    // The same frame goes in again as an ordinary picture, which shows that parameter sets are
    // written only when the frame brings them.
    frame.parameter_sets.clear();
    frame.keyframe = false;
    encode_test_sink(state, frame);
    // Flushes the stream, so that reading the file back sees all the bytes.
    state.file.close();

    // The first frame counts 32 bytes as a message but puts only 15 in the file, 7 for the
    // parameter set and 8 for the payload: the stat measures the message, not the file.
    ASSERT_EQ(state.stats.size(), 2u);
    // The 18-byte head, a count byte and a 2-byte length before the VPS, then the payload.
    EXPECT_EQ(state.stats[0].message_bytes, 18u + 1 + 2 + 3 + 8);
    EXPECT_TRUE(state.stats[0].keyframe);
    EXPECT_EQ(state.stats[0].encode_ms, 3.5);
    EXPECT_FALSE(state.stats[1].keyframe);
    EXPECT_EQ(state.next_frame_number, 2u);
    // The lengths are passed explicitly because a zero byte would otherwise end the literal. The
    // start code is as long as the length prefix it replaces, so the payload stays 8 bytes.
    const std::string expected = std::string("\0\0\0\1\x40\x01\x0c", 7) + std::string("\0\0\0\1\x26\x01\xaf\x10", 8) +
                                 std::string("\0\0\0\1\x26\x01\xaf\x10", 8);
    EXPECT_EQ(file_text(temp.path() / "out.hevc"), expected);
}

// The prefix promises 9 bytes and only 2 follow.
TEST(EncodeTestCommandSink, ABrokenLengthPrefixStopsTheSinkWithTheChecksText) {
    test::TempFolder temp;
    EncodeTestSinkState state;
    state.file.open(temp.path() / "out.hevc", std::ios::binary);
    EncodedFrame frame{.payload = {0, 0, 0, 9, 0x26, 0x01}, .width = 64, .height = 64};
    ::testing::internal::CaptureStderr();
    encode_test_sink(state, frame);
    // This frame is well formed, 2 bytes promised and 2 given, so only the broken flag can keep it
    // out of the stats.
    frame.payload = {0, 0, 0, 2, 0x26, 0x01};
    encode_test_sink(state, frame);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("valid length prefixes"), std::string::npos) << err;
    EXPECT_TRUE(state.broken);
    EXPECT_TRUE(state.stats.empty()) << "nothing is taken after a broken check";
}

}  // namespace
}  // namespace corvane::host
