// How many lines of a kind a session writes, on given times.

#include <gtest/gtest.h>

#include <vector>

#include "corvane/base/repeat_limit.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLimit, AFewOfAKindInEachWindowAndTheRestCountedForTheNextOne) {
    RepeatLimit limit(2, 10s);
    const Clock::time_point start{1h};
    struct Step {
        const char* kind;
        Clock::duration at;
        bool write;
        std::uint64_t left_out;
    };
    const Step steps[] = {
        {"bad", 0s, true, 0},     {"bad", 1s, true, 0},      {"bad", 2s, false, 0},
        {"bad", 3s, false, 0},    {"other", 3s, true, 0},    // kinds count apart
        {"bad", 9999ms, false, 0}, {"bad", 10s, true, 3},    // a new window says what went
        {"bad", 11s, true, 0},     {"bad", 12s, false, 0},
        {"bad", 5s, true, 1},     // the clock went back: a new window
    };
    for (const auto& step : steps) {
        const auto verdict = limit.admit(step.kind, start + step.at);
        EXPECT_EQ(verdict.write, step.write) << step.kind << " at " << step.at.count();
        EXPECT_EQ(verdict.left_out, step.left_out) << step.kind << " at " << step.at.count();
    }
    // What was left out after the last line written, by kind; then nothing.
    EXPECT_EQ(limit.admit("other", start + 4s).write, true);
    EXPECT_EQ(limit.admit("other", start + 4s).write, false);
    EXPECT_EQ(limit.take_left_out(), (std::vector<std::pair<std::string, std::uint64_t>>{{"other", 1}}));
    EXPECT_TRUE(limit.take_left_out().empty());
}

}  // namespace
}  // namespace corvane
