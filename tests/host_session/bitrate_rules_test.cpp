// The bit rate's cut after a dropped frame and its raise after quiet seconds, on given times.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "session/bitrate_rules.hpp"

namespace corvane::host {
namespace {

BitrateControl control_at(std::int64_t current, std::int64_t target) {
    BitrateControl bitrate;
    bitrate.floor = 1'000'000;
    bitrate.ceiling = 100'000'000;
    bitrate.current = current;
    bitrate.target = target;
    return bitrate;
}

TEST(BitrateRulesCut, WalksDownByThirtyPercentToTheFloor) {
    BitrateControl bitrate = control_at(4'423'680, 4'423'680);
    // Each value is the previous x 0.7, truncated, worked out by hand.
    const std::vector<std::int64_t> expected{3'096'576, 2'167'603, 1'517'322, 1'062'125, 1'000'000};
    double now = 100.0;
    for (const std::int64_t value : expected) {
        EXPECT_TRUE(cut_bitrate_after_drop(bitrate, now));
        EXPECT_EQ(bitrate.current, value);
        EXPECT_EQ(bitrate.last_drop, now);
        now += 0.6;
    }
    // At the floor a cut gives the floor again: nothing changed.
    EXPECT_FALSE(cut_bitrate_after_drop(bitrate, now));
    EXPECT_EQ(bitrate.current, 1'000'000);
}

TEST(BitrateRulesCut, DropsCloserThanHalfASecondCutOnce) {
    BitrateControl bitrate = control_at(4'423'680, 4'423'680);
    struct Case {
        double at;
        bool cuts;
    };
    // 0.4 s apart: only the first; a gap of more than 0.5 s after the last drop cuts again.
    const Case cases[] = {{10.0, true}, {10.4, false}, {10.8, false}, {11.2, false}, {11.6, false}, {12.3, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(cut_bitrate_after_drop(bitrate, c.at), c.cuts) << "drop at " << c.at;
        EXPECT_EQ(bitrate.last_drop, c.at);
    }
    EXPECT_EQ(bitrate.current, 2'167'603);
}

TEST(BitrateRulesCut, TheClientsLowerRequestLowersTheFloor) {
    struct Case {
        std::optional<std::int64_t> request;
        std::int64_t ceiling;
        std::int64_t bottom;
    };
    const Case cases[] = {
        {std::nullopt, 100'000'000, 1'000'000},
        {500'000, 100'000'000, 500'000},     // below the floor: cuts go down to it
        {30'000'000, 100'000'000, 1'000'000},  // above the floor: the floor holds
        {500'000, 400'000, 400'000},         // the ceiling caps even the lower bound
    };
    for (const Case& c : cases) {
        BitrateControl bitrate = control_at(4'423'680, 4'423'680);
        bitrate.client_request = c.request;
        bitrate.ceiling = c.ceiling;
        for (int i = 0; i < 40; ++i) cut_bitrate_after_drop(bitrate, i * 1.0);
        EXPECT_EQ(bitrate.current, c.bottom) << "request " << c.request.value_or(0);
    }
}

TEST(BitrateRulesCut, ACutNeverRaisesNorPassesTheCeiling) {
    struct Case {
        const char* what;
        std::int64_t current;
        std::int64_t ceiling;
        std::optional<std::int64_t> request;
        std::int64_t after;
    };
    const Case cases[] = {
        // --max-bitrate 500000 starts the stream below the floor of 1,000,000.
        {"below the floor", 500'000, 500'000, std::nullopt, 500'000},
        {"below the floor with a room above", 800'000, 100'000'000, std::nullopt, 800'000},
        {"below the client's lower bound", 300'000, 100'000'000, 500'000, 300'000},
        {"above the ceiling", 2'000'000, 1'200'000, std::nullopt, 1'200'000},
    };
    for (const Case& c : cases) {
        BitrateControl bitrate = control_at(c.current, c.current);
        bitrate.ceiling = c.ceiling;
        bitrate.client_request = c.request;
        EXPECT_EQ(cut_bitrate_after_drop(bitrate, 10.0), c.after != c.current) << c.what;
        EXPECT_EQ(bitrate.current, c.after) << c.what;
        EXPECT_EQ(bitrate.last_drop, 10.0) << c.what;
    }
}

TEST(BitrateRulesRaise, ClimbsByEightPercentPlusOneUpToTheTarget) {
    BitrateControl bitrate = control_at(1'000'000, 4'423'680);
    bitrate.last_drop = 50.0;
    // Not while the last drop is 3 s old or less.
    EXPECT_FALSE(raise_bitrate(bitrate, 52.0));
    EXPECT_FALSE(raise_bitrate(bitrate, 53.0));
    // 1,000,000 x 1.08 + 1, then each previous x 1.08 truncated + 1.
    const std::vector<std::int64_t> first{1'080'001, 1'166'402, 1'259'715};
    double now = 53.5;
    for (const std::int64_t value : first) {
        EXPECT_EQ(raise_bitrate(bitrate, now), value);
        EXPECT_EQ(bitrate.last_raise, now);
        // At most one raise a second.
        EXPECT_FALSE(raise_bitrate(bitrate, now + 0.9));
        now += 1.0;
    }
    std::int64_t last = bitrate.current;
    while (const auto raised = raise_bitrate(bitrate, now)) {
        EXPECT_GT(*raised, last);
        EXPECT_LE(*raised, 4'423'680);
        last = *raised;
        now += 1.0;
    }
    EXPECT_EQ(bitrate.current, 4'423'680);
}

TEST(BitrateRulesRaise, ANewDropHoldsTheRaiseBack) {
    BitrateControl bitrate = control_at(2'000'000, 4'423'680);
    ASSERT_TRUE(raise_bitrate(bitrate, 10.0));  // the first raise needs no earlier drop
    cut_bitrate_after_drop(bitrate, 10.5);
    EXPECT_FALSE(raise_bitrate(bitrate, 13.5));
    EXPECT_TRUE(raise_bitrate(bitrate, 13.6));
}

TEST(BitrateRulesVideoEncoder, HoldsValuesOutsideThirtyTwoBitsAtTheirEnds) {
    EXPECT_EQ(video_encoder_bitrate(4'423'680), 4'423'680u);
    EXPECT_EQ(video_encoder_bitrate(-5), 0u);
    EXPECT_EQ(video_encoder_bitrate(5'000'000'000), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace corvane::host
