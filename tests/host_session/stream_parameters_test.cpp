// The frame rate, picture size and bit rate a stream gets from the client's choices.

#include <gtest/gtest.h>

#include "session/stream_parameters.hpp"

namespace corvane::host {
namespace {

// Checks the calculations that turn the client's wishes into a stream's frame rate, size and
// bitrate, mostly with tables of named cases fed to one function each. No session, thread or
// device takes part: the helpers build a monitor and options, and the functions work on those
// values. The monitor made here starts at (100, -50) instead of the origin, so a calculation that
// took its right and bottom edges for its width and height would give wrong sizes.
platform::Monitor display(std::int32_t width, std::int32_t height, std::uint32_t refresh_hz = 60) {
    platform::Monitor monitor;
    monitor.left = 100;
    monitor.top = -50;
    monitor.right = 100 + width;
    monitor.bottom = -50 + height;
    monitor.refresh_hz = refresh_hz;
    return monitor;
}

// The remaining options keep their defaults, so a case depends on the source and rate it names.
HostOptions options_with(CaptureSource source, std::uint32_t fps = 60) {
    HostOptions options;
    options.source = source;
    options.fps = fps;
    return options;
}

TEST(StreamParametersFrameRate, TakesTheChoiceWithinTheDisplayTheDataSaverAndOneTo120) {
    struct Case {
        const char* what;
        CaptureSource source;
        std::uint32_t fps;
        // Empty when the client made no choice; the rate then starts from fps. A choice of 0 is
        // still a choice and is raised to 1.
        std::optional<std::uint32_t> asked;
        std::uint32_t refresh_hz;
        bool data_saver;
        std::uint32_t rate;
    };
    const auto display_source = CaptureSource::Display;
    const auto pattern = CaptureSource::TestPattern;
    // The limits apply together and the lowest wins. A choice of 200 gives 60 on a 60 Hz display,
    // but 120 on a 240 Hz one, where the fixed maximum takes over. The data saver lowers 60 to 30
    // yet leaves 20 alone, since it is a ceiling and not a target. A display that reports 0 Hz
    // would give a rate of 0, so the result is held at 1 or more.
    const Case cases[] = {
        {"a 50 Hz display", display_source, 60, std::nullopt, 50, false, 50},
        {"the test pattern ignores the display", pattern, 60, std::nullopt, 50, false, 60},
        {"the client's choice before --fps", display_source, 60, 24, 60, false, 24},
        {"a choice of 0", display_source, 60, 0, 60, false, 1},
        {"a choice of 200 on a 60 Hz display", display_source, 60, 200, 60, false, 60},
        {"a choice of 200 on a 240 Hz display", display_source, 60, 200, 240, false, 120},
        {"a choice of 200 with the test pattern", pattern, 60, 200, 60, false, 120},
        {"the data saver", display_source, 60, std::nullopt, 60, true, 30},
        {"the data saver below 30", display_source, 60, 20, 60, true, 20},
        {"a display reporting 0 Hz", display_source, 60, std::nullopt, 0, false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream_frame_rate(options_with(c.source, c.fps), c.asked, display(1920, 1080, c.refresh_hz), c.data_saver),
                  c.rate)
            << c.what;
    }
}

TEST(StreamParametersSize, FitsTheViewportToTheAreaWithinTheBounds) {
    struct Case {
        const char* what;
        CaptureSource source;
        std::int64_t viewport_width;
        std::int64_t viewport_height;
        platform::Monitor on;
        bool data_saver;
        std::optional<protocol::Region> region;
        std::optional<double> scale;
        StreamSize size;
    };
    const auto shown = CaptureSource::Display;
    const auto pattern = CaptureSource::TestPattern;
    // Fractions of the display: half its width and its full height, so 960 x 1080 on a 1920 x 1080
    // display.
    const protocol::Region left_half{.x = 0, .y = 0, .width = 0.5, .height = 1.0};
    // The pixel budget is 3840 x 2400 = 9,216,000. The 5120 x 2880 cases shrink to 4046 x 2276 =
    // 9,208,696, just under it, with both sides even. The data saver takes a quarter off each
    // side: 2560 x 1440 becomes 1920 x 1080, which the pattern keeps and a display cuts to 1280 x
    // 720. With a scale of 0.5 as well, 1280 x 720 gives 960 x 540, the quarter off alone, not 640
    // x 360. No side goes below 64.
    const Case cases[] = {
        {"a smaller viewport", shown, 1920, 1080, display(3840, 2160), false, std::nullopt, std::nullopt, {1920, 1080}},
        {"exactly the pixel budget", shown, 3840, 2400, display(3840, 2400), false, std::nullopt, std::nullopt,
         {3840, 2400}},
        {"the longest side, then the budget", shown, 5120, 2880, display(5120, 2880), false, std::nullopt, std::nullopt,
         {4046, 2276}},
        {"the data saver's quarter off, then 1280 x 720", shown, 2560, 1440, display(2560, 1440), true, std::nullopt,
         std::nullopt, {1280, 720}},
        {"the data saver ignores the scale", shown, 1280, 720, display(1920, 1080), true, std::nullopt, 0.5, {960, 540}},
        {"the left half", shown, 1920, 1080, display(1920, 1080), false, left_half, std::nullopt, {960, 1080}},
        {"a tiny viewport", shown, 10, 10, display(1920, 1080), false, std::nullopt, std::nullopt, {64, 64}},
        {"a negative viewport", shown, -100, -100, display(1920, 1080), false, std::nullopt, std::nullopt, {64, 64}},
        {"half the scale", shown, 1920, 1080, display(1920, 1080), false, std::nullopt, 0.5, {960, 540}},
        {"no larger than the display", shown, 3840, 2160, display(1920, 1080), false, std::nullopt, std::nullopt,
         {1920, 1080}},
        {"an odd display", shown, 1921, 1081, display(1001, 601), false, std::nullopt, std::nullopt, {1000, 600}},
        {"the viewport's shape wins on the pattern", pattern, 1000, 1000, display(1920, 1080), false, std::nullopt,
         std::nullopt, {1000, 1000}},
        {"the pattern within the bounds", pattern, 5120, 2880, display(1920, 1080), false, std::nullopt, std::nullopt,
         {4046, 2276}},
        {"the pattern with the data saver keeps no 1280 x 720 cap", pattern, 2560, 1440, display(1920, 1080), true,
         std::nullopt, std::nullopt, {1920, 1080}},
        {"a huge viewport saturates", shown, std::numeric_limits<std::int64_t>::max(), 1080, display(1920, 1080), true,
         std::nullopt, std::nullopt, {1280, 720}},
    };
    for (const auto& c : cases) {
        const StreamSize size =
            stream_size(options_with(c.source), c.viewport_width, c.viewport_height, c.on, c.data_saver, c.region, c.scale);
        EXPECT_EQ(size, c.size) << c.what << ": " << size.width << "x" << size.height;
    }
}

TEST(StreamParametersBitrateRule, ComputesWithinTheFloorAndCapsAndCarriesACut) {
    struct Case {
        const char* what;
        std::int64_t max_bitrate;
        // Whether the maximum was given by the user. A given maximum also binds the client's
        // choice, while the default one binds just the computed bitrate: 80,000,000 passes the
        // default 40,000,000 but is cut to a given 40,000,000.
        bool max_given;
        std::int64_t previous_target;  // 0: the session's start values
        std::int64_t previous_current;
        bool data_saver;
        std::optional<std::int64_t> client;
        std::int64_t width, height, fps;
        std::int64_t target, current, floor;
        // Whether client_request still holds a value afterwards. It stays set when the choice was
        // capped, and is empty when the data saver put the choice aside.
        bool client_kept;
    };
    // Without a client's choice the target is width x height x fps x bits per pixel: 1280 x 720 x
    // 60 x 0.08 = 4,423,680, and with the data saver 1280 x 720 x 30 x 0.03 = 829,440. An earlier
    // cut carries over as a ratio: 2,211,840 of 4,423,680 is half, so a new target of 9,953,280
    // starts at 4,976,640. A cut to a tenth would start at 442,368 and is raised to the floor of
    // 1,000,000, or to the target where that is lower, as with 600,000.
    const Case cases[] = {
        {"60 fps at 1280 x 720", 40'000'000, false, 0, 0, false, std::nullopt, 1280, 720, 60, 4'423'680, 4'423'680,
         1'000'000, false},
        {"the data saver at 30 fps", 40'000'000, false, 0, 0, true, std::nullopt, 1280, 720, 30, 829'440, 829'440,
         250'000, false},
        {"the data saver sets the client's choice aside", 40'000'000, false, 0, 0, true, 5'000'000, 64, 64, 1, 250'000,
         250'000, 250'000, false},
        {"a small stream gets the floor", 40'000'000, false, 0, 0, false, std::nullopt, 64, 64, 10, 1'000'000,
         1'000'000, 1'000'000, false},
        {"a client's 80,000,000 under the default ceiling", 40'000'000, false, 0, 0, false, 80'000'000, 1280, 720, 60,
         80'000'000, 80'000'000, 1'000'000, true},
        {"a client's 80,000,000 under --max-bitrate 40,000,000", 40'000'000, true, 0, 0, false, 80'000'000, 1280, 720,
         60, 40'000'000, 40'000'000, 1'000'000, true},
        {"a computed bit rate within the maximum", 40'000'000, false, 0, 0, false, std::nullopt, 3840, 2160, 120,
         40'000'000, 40'000'000, 1'000'000, false},
        {"a client's choice below the floor", 40'000'000, false, 0, 0, false, 300'000, 1280, 720, 60, 300'000, 300'000,
         1'000'000, true},
        {"a cut to half carries over", 40'000'000, false, 4'423'680, 2'211'840, false, std::nullopt, 1920, 1080, 60,
         9'953'280, 4'976'640, 1'000'000, false},
        {"a deep cut stops at the floor", 40'000'000, false, 4'423'680, 442'368, false, std::nullopt, 1280, 720, 60,
         4'423'680, 1'000'000, 1'000'000, false},
        {"a cut under a client's low choice stops at the choice", 40'000'000, false, 1'000'000, 500'000, false, 600'000,
         1280, 720, 60, 600'000, 600'000, 1'000'000, true},
        {"no cut: current is the target", 40'000'000, false, 4'423'680, 4'423'680, false, std::nullopt, 1920, 1080, 60,
         9'953'280, 9'953'280, 1'000'000, false},
        {"pixels beyond 64 bits saturate to the maximum", 40'000'000, false, 0, 0, false, std::nullopt,
         std::numeric_limits<std::int64_t>::max(), 2, 60, 40'000'000, 40'000'000, 1'000'000, false},
    };
    for (const auto& c : cases) {
        HostOptions options;
        options.max_bitrate = c.max_bitrate;
        options.max_bitrate_given = c.max_given;
        BitrateControl bitrate = initial_bitrate(options);
        // A previous target of 0 keeps what initial_bitrate set, so those cases begin without a
        // cut to carry over.
        if (c.previous_target > 0) {
            bitrate.target = c.previous_target;
            bitrate.current = c.previous_current;
        }
        apply_bitrate_rule(bitrate, c.data_saver, c.client, c.width, c.height, c.fps);
        EXPECT_EQ(bitrate.target, c.target) << c.what;
        EXPECT_EQ(bitrate.current, c.current) << c.what;
        EXPECT_EQ(bitrate.floor, c.floor) << c.what;
        EXPECT_EQ(bitrate.client_request.has_value(), c.client_kept) << c.what;
        // An exact comparison of doubles is fine here: the rule stores one of two constants and
        // does no arithmetic on it.
        EXPECT_EQ(bitrate.bits_per_pixel, c.data_saver ? 0.03 : 0.08) << c.what;
        // The size and rate the target was computed for are stored beside it, so they must match
        // this call's arguments and not an earlier stream's.
        EXPECT_EQ(bitrate.base_width, c.width) << c.what;
        EXPECT_EQ(bitrate.base_height, c.height) << c.what;
        EXPECT_EQ(bitrate.fps, c.fps) << c.what;
    }
}

// Converting a double outside the range of the integer, or a NaN, is undefined in C++, so those
// inputs need an answer of their own: the nearest end of the range, or 0 for NaN. Values within
// the range lose their fraction towards zero, so -2.9 gives -2 and not -3.
TEST(StreamParametersSaturatingI64, TruncatesAndHoldsTheEnds) {
    EXPECT_EQ(saturating_i64(2.9), 2);
    EXPECT_EQ(saturating_i64(-2.9), -2);
    EXPECT_EQ(saturating_i64(std::nan("")), 0);
    EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_i64(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace corvane::host
