#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/synthetic_desktop.hpp"
#include "video/colour_tables.hpp"
#include "video/frame_sink.hpp"
#include "video/pattern_thread.hpp"
#include "video/test_pattern.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// An NV12 picture's samples.
struct Nv12 {
    const std::vector<std::uint8_t>& bytes;
    std::uint32_t width, height;

    int y(std::uint32_t x, std::uint32_t row) const { return bytes.at(std::size_t{row} * width + x); }
    std::pair<int, int> chroma(std::uint32_t x, std::uint32_t row) const {
        const std::size_t at = std::size_t{width} * height + std::size_t{row / 2} * width + (x & ~1u);
        return {bytes.at(at), bytes.at(at + 1)};
    }
    // The number the 32 squares show, read at the middle of each visible square.
    std::uint64_t number() const {
        const std::uint32_t s = std::max<std::uint32_t>(width / 40, 8);
        std::uint64_t n = 0;
        for (std::uint32_t k = 0; k < 32; ++k) {
            const std::uint32_t x = s + k * s + s / 2;
            n = (n << 1) | (x < width && y(x, s + s / 2) == 235 ? 1 : 0);
        }
        return n;
    }
};

// A P010 picture's 10-bit codes; every word's low 6 bits must be 0.
struct P010 {
    const std::vector<std::uint8_t>& bytes;
    std::uint32_t width, height;

    int word(std::size_t at) const {
        const int value = bytes.at(at) | (bytes.at(at + 1) << 8);
        EXPECT_EQ(value & 0x3F, 0);
        return value >> 6;
    }
    int y(std::uint32_t x, std::uint32_t row) const { return word((std::size_t{row} * width + x) * 2); }
    std::pair<int, int> chroma(std::uint32_t x, std::uint32_t row) const {
        const std::size_t at = (std::size_t{width} * height + std::size_t{row / 2} * width + (x & ~1u)) * 2;
        return {word(at), word(at + 2)};
    }
};

// The bars' codes, from the BT.601 studio-range and the PQ BT.2020 formulas (worked out apart
// from the code).
TEST(TestPatternColours, BarsHaveTheirCodes) {
    EXPECT_EQ(rgb_table_to_yuv(kSdrBars), (std::vector<Yuv>{{218, 128, 128}, {196, 32, 144}, {162, 160, 32},
                                                            {140, 64, 47}, {107, 192, 209}, {86, 96, 224},
                                                            {51, 224, 112}, {37, 128, 128}}));
    EXPECT_EQ(hdr_bar_colours(kHdrBars), (std::vector<Yuv10>{{547, 512, 512}, {518, 265, 532}, {420, 581, 265},
                                                             {391, 334, 285}, {219, 690, 739}, {191, 443, 759},
                                                             {93, 759, 492}, {356, 512, 512}}));
}

TEST(TestPattern, TheSquaresShowTheFrameNumberInBinary) {
    const auto picture = draw_pattern_nv12(1920, 1080, 5, false);
    ASSERT_EQ(picture.size(), 1920u * 1080 * 3 / 2);
    const Nv12 nv12{picture, 1920, 1080};
    // 48-pixel squares from column 48 to 1583, rows 48 to 95: 101 at the right end.
    for (std::uint32_t k = 0; k < 32; ++k) {
        const int expected = (k == 29 || k == 31) ? 235 : 16;
        EXPECT_EQ(nv12.y(48 + 48 * k, 48), expected) << k;
        EXPECT_EQ(nv12.y(48 + 48 * k + 47, 95), expected) << k;
        EXPECT_EQ(nv12.chroma(48 + 48 * k, 48), (std::pair{128, 128})) << k;
    }
    EXPECT_NE(nv12.y(47, 60), 16) << "bars left of the squares";
    EXPECT_NE(nv12.y(1584, 60), 16) << "bars right of the squares";
    EXPECT_NE(nv12.y(100, 47), 16) << "bars above";
    EXPECT_NE(nv12.y(100, 96), 16) << "bars below";
    EXPECT_EQ(nv12.number(), 5u);

    for (const std::uint64_t n : {0ull, 0xDEADBEEFull, 0x1'0000'0003ull}) {
        const auto other = draw_pattern_nv12(1920, 1080, n, false);
        EXPECT_EQ((Nv12{other, 1920, 1080}.number()), n & 0xFFFFFFFF) << "the low 32 bits of " << n;
    }
}

// At 200 pixels the squares are 8 wide and the row is cut at the picture's edge.
TEST(TestPattern, ANarrowPictureCutsTheSquares) {
    const auto picture = draw_pattern_nv12(200, 100, 0xFF800000, false);
    const Nv12 nv12{picture, 200, 100};
    for (std::uint32_t k = 0; k < 24; ++k) EXPECT_EQ(nv12.y(8 + 8 * k + 4, 10), k <= 8 ? 235 : 16) << k;
    EXPECT_EQ(nv12.y(199, 8), 16);
}

// The box is a third of the height (360 pixels at 1080 lines) and slides 8 pixels a frame: at
// frame 125 its right edge is at 1000.
TEST(TestPattern, TheBoxSlidesAndIsAThirdOfTheHeight) {
    const auto picture = draw_pattern_nv12(1920, 1080, 125, false);
    const Nv12 nv12{picture, 1920, 1080};
    for (const auto& [x, y] : {std::pair{640u, 360u}, {999u, 360u}, {640u, 719u}, {999u, 719u}, {800u, 540u}}) {
        EXPECT_EQ(nv12.y(x, y), 235) << x << "," << y;
        EXPECT_EQ(nv12.chroma(x, y), (std::pair{128, 128})) << x << "," << y;
    }
    // Around it, the bars with the ramp: cyan at 639 and magenta at 1000 on row 540 (ramp -18),
    // green above and below at column 800.
    EXPECT_EQ(nv12.y(639, 540), 162 - 18);
    EXPECT_EQ(nv12.chroma(638, 540), (std::pair{160, 32}));
    EXPECT_EQ(nv12.y(1000, 540), 107 - 18);
    EXPECT_NE(nv12.y(800, 359), 235);
    EXPECT_NE(nv12.y(800, 720), 235);

    // Eight pixels further a frame later.
    const auto next = draw_pattern_nv12(1920, 1080, 126, false);
    EXPECT_EQ((Nv12{next, 1920, 1080}.y(1007, 540)), 235);
    EXPECT_NE((Nv12{next, 1920, 1080}.y(647, 540)), 235);
}

// The ramp scrolls one step every second frame.
TEST(TestPattern, TheRampScrollsThroughTheBars) {
    const auto first = draw_pattern_nv12(320, 180, 0, false);
    const auto third = draw_pattern_nv12(320, 180, 2, false);
    // Green (Y 140) at the top: ramp -20, then -19.
    EXPECT_EQ((Nv12{first, 320, 180}.y(130, 0)), 120);
    EXPECT_EQ((Nv12{third, 320, 180}.y(130, 0)), 121);
    // White bar near its top: 218 + 19 is clamped to 235.
    EXPECT_EQ((Nv12{first, 320, 180}.y(0, 179)), 235);
}

TEST(TestPattern, NoiseChangesLumaFromFrameToFrameOnly) {
    const auto plain = draw_pattern_nv12(320, 180, 7, false);
    EXPECT_EQ(draw_pattern_nv12(320, 180, 7, false), plain);
    const auto noisy = draw_pattern_nv12(320, 180, 7, true);
    EXPECT_EQ(draw_pattern_nv12(320, 180, 7, true), noisy) << "the same for the same frame number";
    EXPECT_NE(noisy, plain);
    const std::size_t luma = 320 * 180;
    EXPECT_TRUE(std::equal(noisy.begin() + luma, noisy.end(), plain.begin() + luma)) << "chroma gets no noise";
    const auto next = draw_pattern_nv12(320, 180, 8, true);
    const auto next_plain = draw_pattern_nv12(320, 180, 8, false);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < luma; ++i) {
        EXPECT_GE(noisy[i], 16);
        EXPECT_LE(noisy[i], 235);
        EXPECT_LE(std::abs(int(noisy[i]) - int(plain[i])), 8);
        differing += (int(noisy[i]) - int(plain[i])) != (int(next[i]) - int(next_plain[i]));
    }
    EXPECT_GT(differing, luma / 2) << "the noise differs from frame to frame";

    set_pattern_noise(true);
    EXPECT_EQ(draw_pattern_nv12(320, 180, 7), noisy);
    set_pattern_noise(false);
    EXPECT_EQ(draw_pattern_nv12(320, 180, 7), plain);
}

// P010: highlight white 573 for the box, the set squares and the left band square; 703 for the
// right one; 64 for clear squares; neutral chroma 512 on all of them.
TEST(TestPattern, P010HasItsFixedCodes) {
    const auto picture = draw_pattern_p010(1920, 1080, 125);
    ASSERT_EQ(picture.size(), 1920u * 1080 * 3);
    const P010 p010{picture, 1920, 1080};
    // The box: a sixth of the height (180), right edge at 1000, rows 450 to 629.
    for (const auto& [x, y] : {std::pair{820u, 450u}, {999u, 629u}}) {
        EXPECT_EQ(p010.y(x, y), 573);
        EXPECT_EQ(p010.chroma(x, y), (std::pair{512, 512}));
    }
    EXPECT_EQ(p010.y(819, 540), 391) << "green bar left of the box";
    EXPECT_EQ(p010.y(820, 449), 391) << "green bar above it";
    // Frame 125 is 1111101 in binary: the squares' last seven.
    for (std::uint32_t k = 0; k < 32; ++k) {
        const bool set = k >= 25 && k != 30;
        EXPECT_EQ(p010.y(48 + 48 * k + 24, 72), set ? 573 : 64) << k;
        EXPECT_EQ(p010.chroma(48 + 48 * k + 24, 72), (std::pair{512, 512})) << k;
    }
    // The band: 270 rows from 675; left square 623..892, right square 1027..1296.
    EXPECT_EQ(p010.y(623, 675), 573);
    EXPECT_EQ(p010.y(892, 944), 573);
    EXPECT_EQ(p010.y(1027, 675), 703);
    EXPECT_EQ(p010.y(1296, 944), 703);
    EXPECT_EQ(p010.chroma(1100, 700), (std::pair{512, 512}));
    EXPECT_EQ(p010.y(622, 700), 420) << "cyan bar left of the band";
    EXPECT_EQ(p010.y(1297, 700), 191) << "red bar right of it";
    EXPECT_EQ(p010.y(960, 700), 219) << "between the squares";
    EXPECT_EQ(p010.y(700, 674), 420) << "above the band";
    // Bars elsewhere, without a ramp.
    EXPECT_EQ(p010.y(100, 300), 547);
    EXPECT_EQ(p010.chroma(300, 200), (std::pair{265, 532}));
    EXPECT_EQ(p010.y(1900, 1079), 356);
    EXPECT_EQ(draw_pattern_p010(1920, 1080, 125), picture);
}

// What a pattern thread hands on, in virtual time.
struct PatternRun {
    struct Sent {
        std::chrono::steady_clock::duration at;
        std::uint64_t number;
        bool keyframe;
        std::size_t size;
    };

    test::VirtualClock clock;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::function<void(std::uint64_t)> on_frame;

    FrameSender sender(std::uint32_t width, std::uint32_t height) {
        return [this, width, height](CapturedFrame frame, bool keyframe) {
            const auto& bytes = std::get<FramePayload::Memory>(frame.payload.picture).bytes;
            const auto number = bytes.size() == std::size_t{width} * height * 3 / 2 ? Nv12{bytes, width, height}.number() : 0;
            {
                const std::lock_guard lock(mutex);
                sent.push_back({frame.made_at - clock.start(), number, keyframe, bytes.size()});
            }
            if (on_frame) on_frame(number);
        };
    }

    FrameSink open_sink(std::uint32_t width, std::uint32_t height) {
        return frame_sink_gated(std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false),
                                sender(width, height));
    }
};

int pattern_threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    return count;
}

TEST(TestPatternThread, FrameRateZeroPacesAtOneFramePerSecond) {
    PatternRun run;
    run.clock.end_at(run.clock.start() + 3500ms);
    auto handle = spawn_test_pattern_thread(320, 180, 0, false, run.open_sink(320, 180), run.clock);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->source(), "test-pattern");
    EXPECT_EQ(handle->device_ms(), 0);
    EXPECT_EQ(handle->duplicate_ms(), 0);
    ASSERT_TRUE(run.clock.wait_parked());
    EXPECT_EQ(pattern_threads_named("corvane-pattern"), 1);
    ASSERT_EQ(run.sent.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(run.sent[i].at, std::chrono::seconds(i));
        EXPECT_EQ(run.sent[i].number, i);
        EXPECT_EQ(run.sent[i].keyframe, i == 0);
    }
    handle->stop();
    EXPECT_EQ(pattern_threads_named("corvane-pattern"), 0);
}

// After a stall of a second at 60 frames per second the next frame comes at once and carries a
// number about 60 higher; pacing goes on from there.
TEST(TestPatternThread, AfterAStallTheFrameNumbersCatchUpWithTheClock) {
    PatternRun run;
    run.on_frame = [&](std::uint64_t number) {
        if (number == 10) run.clock.advance_to(run.clock.now() + 1s);
    };
    run.clock.end_at(run.clock.start() + 1500ms);
    auto handle = spawn_test_pattern_thread(320, 180, 60, false, run.open_sink(320, 180), run.clock);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(run.clock.wait_parked());
    ASSERT_GT(run.sent.size(), 13u);
    for (std::size_t i = 0; i <= 10; ++i) EXPECT_EQ(run.sent[i].number, i);
    const auto& after = run.sent[11];
    EXPECT_GE(after.number, 69u);
    EXPECT_LE(after.number, 70u);
    EXPECT_EQ(after.at, run.sent[10].at + 1s) << "no sleep before the frame after the stall";
    EXPECT_EQ(run.sent[12].number, after.number + 1);
    EXPECT_LE(run.sent[12].at - after.at, 17ms);
    for (std::size_t i = 12; i < run.sent.size(); ++i) EXPECT_EQ(run.sent[i].number, run.sent[i - 1].number + 1);
    run.clock.finish();
}

// Through the stream's gated sink: frames are dropped (and drawn) while video is off; the first
// frame handed on, and the first after a keyframe request, are keyframes.
TEST(TestPatternThread, GoesThroughTheGatedSink) {
    PatternRun run;
    auto video_on = std::make_shared<std::atomic<bool>>(false);
    auto keyframe_request = std::make_shared<std::atomic<bool>>(false);
    run.clock.at(run.clock.start() + 100ms, [&] { video_on->store(true); });
    run.clock.at(run.clock.start() + 505ms, [&] { keyframe_request->store(true); });
    run.clock.end_at(run.clock.start() + 1s);
    auto handle = spawn_test_pattern_thread(320, 180, 10, false,
                                            frame_sink_gated(video_on, keyframe_request, run.sender(320, 180)), run.clock);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(run.clock.wait_parked());
    std::vector<std::pair<std::uint64_t, bool>> got;
    for (const auto& s : run.sent) got.emplace_back(s.number, s.keyframe);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, bool>>{
                       {1, true}, {2, false}, {3, false}, {4, false}, {5, false},
                       {6, true}, {7, false}, {8, false}, {9, false}, {10, false}}));
    EXPECT_FALSE(keyframe_request->load()) << "the request was taken";
    run.clock.finish();
}

TEST(TestPatternThread, DrawsP010ForHdr) {
    PatternRun run;
    run.clock.end_at(run.clock.start() + 50ms);
    auto handle = spawn_test_pattern_thread(320, 180, 60, true, run.open_sink(320, 180), run.clock);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(run.clock.wait_parked());
    ASSERT_FALSE(run.sent.empty());
    EXPECT_EQ(run.sent[0].size, 320u * 180 * 3);
    run.clock.finish();
}

TEST(TestPatternCaptureSource, HasItsNamesAndOptionValues) {
    EXPECT_EQ(capture_source_name(CaptureSource::Display), "Display");
    EXPECT_EQ(capture_source_name(CaptureSource::TestPattern), "TestPattern");
    EXPECT_EQ(parse_capture_source("display"), CaptureSource::Display);
    EXPECT_EQ(parse_capture_source("test-pattern"), CaptureSource::TestPattern);
    EXPECT_EQ(parse_capture_source("Display"), std::nullopt);
    EXPECT_EQ(static_cast<int>(CaptureSource::TestPattern), 1);
}

}  // namespace
}  // namespace corvane::host
