/*
 * Feeds sequences of numbers to a ReplayWindow and checks each verdict. A number is accepted once,
 * if it is above the highest so far or at most 127 below it, and 0 is refused even when in range.
 * The steps of a case share one window, so their order matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "paths/replay_window.hpp"

namespace corvane::link {
namespace {

TEST(ReplayWindow, AcceptsEachNumberOnceWithin128OfTheHighest) {
    struct Step {
        std::uint64_t n;
        bool accepted;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // With 1060 as the highest, 933 is 127 below and passes, while 932 is too old. The steps of
    // 64, 127 and 128 test the edges where remembered numbers change word or fall out.
    const Case cases[] = {
        {"0 is never accepted", {{0, false}, {1, true}, {0, false}}},
        {"873 below 1000 once; 872 is too old", {{1000, true}, {873, true}, {873, false}, {872, false}, {1000, false}}},
        {"2000 empties the window", {{1000, true}, {2000, true}, {1999, true}, {1000, false}, {2000, false}}},
        {"a number seen in the low word is still known after it moves to the high word",
         {{1000, true}, {990, true}, {1060, true}, {990, false}, {989, true}, {933, true}, {932, false}}},
        {"a shift of exactly 64 moves the low word up whole",
         {{100, true}, {99, true}, {164, true}, {100, false}, {99, false}, {98, true}, {37, true}, {36, false}}},
        {"a shift of 127 keeps only the old highest",
         {{5, true}, {4, true}, {132, true}, {5, false}, {4, false}, {6, true}}},
        {"a shift of 128 forgets the old highest", {{5, true}, {133, true}, {5, false}, {6, true}}},
    };
    for (const auto& c : cases) {
        ReplayWindow window;
        for (const auto& step : c.steps) EXPECT_EQ(window.accept(step.n), step.accepted) << c.what << ", " << step.n;
    }
}

}  // namespace
}  // namespace corvane::link
