/*
 * Checks two pure functions: one turns the wanted bitrate and scale into the request sent to the
 * host, the other tells whether two viewports are the same. The first is driven by a table of
 * cases, the second by changing one field of a common viewport at a time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/core/stream_requests.hpp"

namespace corvane::client {
namespace {

struct QualityCase {
    const char* shows;
    std::optional<std::int64_t> bitrate;
    std::optional<double> scale;
    protocol::StreamQuality expected;
};

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Bitrates are held to 500,000 to 100,000,000, so 100 becomes 500,000. A scale under 0.25 becomes
// 0.25, while one of 1 or more, or one that is not finite, is left out like a missing value.
const QualityCase kQualityCases[] = {
    {"nothing asks for nothing", std::nullopt, std::nullopt, {}},
    {"a low bitrate is raised", 100, std::nullopt, {.bitrate = 500'000}},
    {"a high bitrate is lowered", 2'000'000'000, std::nullopt, {.bitrate = 100'000'000}},
    {"a bitrate within the limits is kept", 8'000'000, 0.5, {.bitrate = 8'000'000, .scale = 0.5}},
    {"a small scale is raised", std::nullopt, 0.1, {.scale = 0.25}},
    {"a scale of 1 asks for the native size", std::nullopt, 1.0, {}},
    {"a scale above 1 too", std::nullopt, 1.5, {}},
    {"an infinite scale is left out", std::nullopt, kInfinity, {}},
    {"a NaN scale is left out", std::nullopt, std::nan(""), {}},
};

TEST(StreamRequestsQualityRequest, HoldsTheBitrateAndTheScaleToWhatTheHostTakes) {
    for (const QualityCase& c : kQualityCases) EXPECT_EQ(quality_request(c.bitrate, c.scale), c.expected) << c.shows;
}

TEST(StreamRequestsSameViewport, ComparesEveryFieldAndANaNScaleNeverMatches) {
    const protocol::Viewport base{.width = 1280, .height = 720, .scale = 1.25, .layout = "window"};
    EXPECT_TRUE(same_viewport(base, base));
    // Each copy differs from the base in a single field, so a comparison that forgets a field
    // fails exactly one check.
    auto wider = base;
    wider.width = 1281;
    EXPECT_FALSE(same_viewport(base, wider));
    auto taller = base;
    taller.height = 721;
    EXPECT_FALSE(same_viewport(base, taller));
    auto scaled = base;
    scaled.scale = 1.5;
    EXPECT_FALSE(same_viewport(base, scaled));
    auto full = base;
    full.layout = "fullscreen";
    EXPECT_FALSE(same_viewport(base, full));
    // NaN is unequal even to itself, so such a viewport does not match its own copy.
    auto nan = base;
    nan.scale = std::nan("");
    EXPECT_FALSE(same_viewport(nan, nan));
}

}  // namespace
}  // namespace corvane::client
