// Wall clock, clock samples, view region and the clipboard echo guard.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "corvane/protocol/clipboard_echo.hpp"
#include "corvane/protocol/clock_samples.hpp"
#include "corvane/protocol/view_region.hpp"
#include "corvane/protocol/wall_clock.hpp"

namespace corvane::protocol {
namespace {

// File times count ticks of 100 ns, ten to a microsecond. The tests state their inputs as ticks
// past this point, so the expected microseconds can be read off by dividing by ten.
constexpr std::uint64_t kFileTimeOf1970 = 116'444'736'000'000'000;

// The division drops the remainder: 15 ticks give 1 and 9 ticks give 0. A file time before 1970
// gives 0, where a plain unsigned subtraction would wrap round to a huge time.
TEST(ProtocolHelpersWallClock, ConvertsFileTimesToUnixMicroseconds) {
    EXPECT_EQ(file_time_to_unix_micros(kFileTimeOf1970 + 15), 1u);
    EXPECT_EQ(file_time_to_unix_micros(kFileTimeOf1970 + 9), 0u);
    EXPECT_EQ(file_time_to_unix_micros(kFileTimeOf1970), 0u);
    EXPECT_EQ(file_time_to_unix_micros(kFileTimeOf1970 - 1), 0u);
    EXPECT_EQ(file_time_to_unix_micros(0), 0u);
    // 2001-09-09 01:46:40 UTC is 1e9 seconds after 1970; plus 1.2345678 s.
    EXPECT_EQ(file_time_to_unix_micros(kFileTimeOf1970 + 10'012'345'678), 1'001'234'567u);
}

// The source is a callable that returns file time ticks, so a fixed value can stand for the clock.
// It goes through the same conversion: 25 ticks past 1970 give 2, and a count of 5, long before
// 1970, gives 0.
TEST(ProtocolHelpersWallClock, ReadsTheInjectedSource) {
    EXPECT_EQ(unix_time_micros([] { return kFileTimeOf1970 + 25; }), 2u);
    EXPECT_EQ(unix_time_micros([] { return std::uint64_t{5}; }), 0u);
}

// Without an argument the real clock is read, so just a lower bound can be stated. The bound also
// checks the unit: today's time in seconds or milliseconds would be far below it.
TEST(ProtocolHelpersWallClock, SystemTimeIsAfter2020) {
    // 2020-01-01 00:00 UTC.
    EXPECT_GT(unix_time_micros(), 1'577'836'800'000'000u);
}

TEST(ProtocolHelpersClockSamples, AddsRoundTripAndOffset) {
    ClockSamples samples;
    // The round trip is 1200 - 1000 = 200, which puts the midpoint at 1000 + 100 = 1100. The
    // pong's own time of 5000 is 3900 ahead of that, and this is the offset.
    add_clock_sample(samples, ClockPong{0, 1000, 5000}, 1200);
    ASSERT_EQ(samples.samples().size(), 1u);
    EXPECT_EQ(samples.samples()[0], (ClockSample{200, 3900}));

    // An odd round trip: the midpoint is rounded down.
    add_clock_sample(samples, ClockPong{1, 1000, 1000}, 1001);
    // Half of the round trip of 1 is 0, so the midpoint stays at 1000 and the offset is 1000 -
    // 1000 = 0.
    EXPECT_EQ(samples.samples()[1], (ClockSample{1, 0}));
}

TEST(ProtocolHelpersClockSamples, IgnoresPongsFromTheFutureAndOverflows) {
    ClockSamples samples;
    // The receive time 900 is before the send time 1000, and a negative round trip makes no
    // sample.
    add_clock_sample(samples, ClockPong{0, 1000, 5000}, 900);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Round trip beyond 64 bits.
    add_clock_sample(samples, ClockPong{1, kMin, 0}, 10);
    // Receive time beyond the signed range.
    add_clock_sample(samples, ClockPong{2, 0, 0}, static_cast<std::uint64_t>(kMax) + 1);
    // Offset beyond 64 bits.
    add_clock_sample(samples, ClockPong{3, kMax - 2, kMin}, static_cast<std::uint64_t>(kMax));
    // A pong that can't be used is dropped without an error. In the last one the round trip is
    // just 2, but its midpoint kMax - 1 taken from kMin leaves the signed range.
    EXPECT_TRUE(samples.samples().empty());

    // The extremes that still fit are kept.
    add_clock_sample(samples, ClockPong{4, 0, kMax}, 0);
    ASSERT_EQ(samples.samples().size(), 1u);
    EXPECT_EQ(samples.samples()[0], (ClockSample{0, kMax}));
}

TEST(ProtocolHelpersClockSamples, KeepsTheNewestSixteen) {
    ClockSamples samples;
    EXPECT_EQ(samples.limit(), 16u);
    for (std::int64_t i = 0; i < 20; ++i) {
        // Sent at 0 and received at i, each sample has the round trip i, which tells later which
        // samples were kept.
        add_clock_sample(samples, ClockPong{0, 0, 0}, static_cast<std::uint64_t>(i));
    }
    ASSERT_EQ(samples.samples().size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        // Twenty samples went in, so 0 to 3 were pushed out and the rest stay in order, oldest
        // first: index 0 holds 4 and index 15 holds 19.
        EXPECT_EQ(samples.samples()[i].round_trip, static_cast<std::int64_t>(i + 4));
    }
}

struct RegionCase {
    const char* name;
    Region request;
    // No value stands for the whole display.
    std::optional<Region> expected;
};

// Positions and sizes are fractions of the display. The size is clamped first, since the corner's
// range depends on it: with a width of 0.5 the corner 0.9 moves back to 0.5. Both sides must be
// nearly whole for the region to be dropped, and a value that isn't finite drops it too.
TEST(ProtocolHelpersViewRegion, ClampsOrGivesTheWholeDisplay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const RegionCase cases[] = {
        {"sizes and corner clamped", {0.9, -0.2, 0.5, 0.005}, Region{0.5, 0.0, 0.5, 0.01}},
        {"nearly whole display", {0.0, 0.0, 0.9995, 1.2}, std::nullopt},
        {"NaN size", {0.1, 0.1, 0.5, nan}, std::nullopt},
        {"infinite corner", {inf, 0.1, 0.5, 0.5}, std::nullopt},
        {"full width, half height", {0.2, 0.2, 1.0, 0.5}, Region{0.0, 0.2, 1.0, 0.5}},
        {"already inside", {0.25, 0.25, 0.5, 0.5}, Region{0.25, 0.25, 0.5, 0.5}},
        {"negative sizes", {0.5, 0.5, -1.0, -1.0}, Region{0.5, 0.5, 0.01, 0.01}},
        {"just below whole on one side", {0.5, 0.5, 0.998, 1.0}, Region{0.002, 0.0, 0.998, 1.0}},
    };
    for (const auto& c : cases) {
        const auto region = normalize_region(c.request);
        ASSERT_EQ(region.has_value(), c.expected.has_value()) << c.name;
        // The assertion above has shown that both sides agree, so past this line c.expected holds
        // a region as well.
        if (!region) continue;
        EXPECT_DOUBLE_EQ(region->x, c.expected->x) << c.name;
        EXPECT_DOUBLE_EQ(region->y, c.expected->y) << c.name;
        EXPECT_DOUBLE_EQ(region->width, c.expected->width) << c.name;
        EXPECT_DOUBLE_EQ(region->height, c.expected->height) << c.name;
    }
}

// Applying a text records it as received, and that record holds back the same text when the
// clipboard reports it as a change. A text of one's own passes once, is recorded as sent, and is
// then held back as a repeat.
TEST(ProtocolHelpersClipboardEcho, DoesNotSendBackWhatArrived) {
    ClipboardEcho echo;
    EXPECT_EQ(clipboard_to_apply(echo, "from peer", "old"), "from peer");
    EXPECT_EQ(clipboard_to_send(echo, "from peer"), std::nullopt);
    EXPECT_EQ(clipboard_to_send(echo, "mine"), "mine");
    EXPECT_EQ(clipboard_to_send(echo, "mine"), std::nullopt);
    EXPECT_EQ(echo.last_sent, "mine");
}

// The limit itself is still allowed, one byte more is not. A refused text must leave last_sent
// unset, or the guard would remember something the peer never got.
TEST(ProtocolHelpersClipboardEcho, RefusesEmptyAndOversizedTexts) {
    ClipboardEcho echo;
    EXPECT_EQ(clipboard_to_send(echo, ""), std::nullopt);
    EXPECT_EQ(clipboard_to_send(echo, std::string(kClipboardTextLimit + 1, 'a')), std::nullopt);
    EXPECT_FALSE(echo.last_sent.has_value());
    const std::string largest(kClipboardTextLimit, 'a');
    EXPECT_EQ(clipboard_to_send(echo, largest), largest);
}

// The guard starts with both records filled, so a change to either by an empty or oversized text
// would show.
TEST(ProtocolHelpersClipboardEcho, ApplyLeavesTheGuardAloneForUnsharedTexts) {
    ClipboardEcho echo{"received", "sent"};
    EXPECT_EQ(clipboard_to_apply(echo, "", std::nullopt), std::nullopt);
    EXPECT_EQ(clipboard_to_apply(echo, std::string(kClipboardTextLimit + 1, 'b'), std::nullopt),
              std::nullopt);
    EXPECT_EQ(echo.last_received, "received");
    EXPECT_EQ(echo.last_sent, "sent");
}

// Nothing needs to be written when the clipboard already holds the text, but the guard must still
// note it as received.
TEST(ProtocolHelpersClipboardEcho, ApplyRecordsATextTheClipboardAlreadyHolds) {
    ClipboardEcho echo{std::nullopt, "sent"};
    EXPECT_EQ(clipboard_to_apply(echo, "same", "same"), std::nullopt);
    EXPECT_EQ(echo.last_received, "same");
    EXPECT_FALSE(echo.last_sent.has_value());
    // What was sent before is forgotten, so it may be sent again.
    EXPECT_EQ(clipboard_to_send(echo, "sent"), "sent");
}

}  // namespace
}  // namespace corvane::protocol
