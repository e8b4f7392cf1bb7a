#include <gtest/gtest.h>

#include <limits>

#include "session/core/clock_estimate.hpp"

namespace corvane::client {
namespace {

TEST(ClockEstimate, NothingBeforeASample) {
    const protocol::ClockSamples samples;
    EXPECT_FALSE(min_round_trip_ms(samples));
    EXPECT_FALSE(host_moment_age_ms(samples, 1'000'000, 0));
}

TEST(ClockEstimate, TheShortestRoundTripGivesTheOffset) {
    protocol::ClockSamples samples;
    samples.push({.round_trip = 40'000, .offset = 9'000});
    samples.push({.round_trip = 12'500, .offset = 5'000});
    samples.push({.round_trip = 12'500, .offset = 7'000});
    samples.push({.round_trip = 80'000, .offset = -3'000});
    EXPECT_EQ(min_round_trip_ms(samples), 12.5);
    // The host's clock reads 5 ms ahead (the older of the two best samples): a frame captured at
    // host time 1,000,000 µs is 6 ms old when this clock reads 1,001,000.
    EXPECT_EQ(host_moment_age_ms(samples, 1'001'000, 1'000'000), 6.0);
    EXPECT_EQ(host_moment_age_ms(samples, 990'000, 1'000'000), -5.0);
}

TEST(ClockEstimate, SumsSaturate) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    protocol::ClockSamples ahead;
    ahead.push({.round_trip = 1, .offset = kMax});
    EXPECT_EQ(host_moment_age_ms(ahead, 1'000, 0), static_cast<double>(kMax) / 1000.0);
    protocol::ClockSamples behind;
    behind.push({.round_trip = 1, .offset = std::numeric_limits<std::int64_t>::min()});
    EXPECT_EQ(host_moment_age_ms(behind, 0, std::numeric_limits<std::uint64_t>::max()),
              static_cast<double>(std::numeric_limits<std::int64_t>::min()) / 1000.0);
}

}  // namespace
}  // namespace corvane::client
