/*
 * Checks retry_delay, which picks a base delay by attempt number, scales it by a random factor and
 * advances the caller's attempt counter by one. The factor is 0.75 + (random mod 1000) / 2000, so
 * it runs from 0.75 to 1.2495.
 */
#include <gtest/gtest.h>

#include "common/retry_delay.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RetryDelay, BaseDelaysByAttemptWithTheLowestFactor) {
    // random mod 1000 = 0 gives the factor 0.75.
    const nanoseconds expected[] = {187'500'000ns, 375ms, 750ms, 750ms, 1500ms, 1500ms,
                                    2250ms,        3750ms, 3750ms, 7500ms, 7500ms};
    // One counter runs through the whole loop. The base delays behind the expected values are
    // 0.25, 0.5, 1, 1, 2, 2, 3, 5, 5, 10 and 10 seconds.
    std::uint64_t attempt = 0;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(retry_delay(attempt, 1000), expected[i]) << "attempt " << i;
        EXPECT_EQ(attempt, i + 1);
    }
}

TEST(RetryDelay, RandomFactor) {
    struct Case {
        std::uint64_t attempt;
        std::uint64_t random;
        nanoseconds delay;
    };
    const Case cases[] = {
        {0, 999, 312'375'000ns},            // 0.25 s * 1.2495, the largest factor
        {0, 500, 250ms},                    // factor 1
        {9, 2'001, 7'505'000'000ns},        // only random mod 1000 counts: factor 0.7505
        {50, ~std::uint64_t{0}, 10'575'000'000ns},  // 2^64 - 1 mod 1000 = 615: factor 1.0575
    };
    for (const auto& c : cases) {
        auto attempt = c.attempt;
        EXPECT_EQ(retry_delay(attempt, c.random), c.delay) << c.attempt << " " << c.random;
        EXPECT_EQ(attempt, c.attempt + 1);
    }
}

TEST(RetryDelay, SystemRandomStaysInItsRange) {
    for (int i = 0; i < 200; ++i) {
        std::uint64_t attempt = 0;
        const auto first = retry_delay(attempt);
        EXPECT_GE(first, 187'500'000ns);
        EXPECT_LE(first, 312'375'000ns);
        EXPECT_EQ(attempt, 1u);
        // Far past the table the base stays at 10 s, so the range is 7.5 s to 12.495 s.
        attempt = 50;
        const auto late = retry_delay(attempt);
        EXPECT_GE(late, 7500ms);
        EXPECT_LE(late, 12'495ms);
    }
}

}  // namespace
}  // namespace corvane::link
