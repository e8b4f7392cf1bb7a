/*
 * Tests how pen samples survive lost datagrams. On the sending side push_pen_sample numbers the
 * samples and attaches up to seven earlier ones; on the receiving side recover_pen_samples
 * compares that number with the last one seen and returns the missed samples it can find, then the
 * current one. PenHistory and PenRecovery carry the state of the two sides from call to call. The
 * last two tests run both sides together over simulated loss.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/pen_recovery.hpp"

namespace corvane::protocol {
namespace {

// Distinct, recognisable samples: the i-th sample's x is i.
PenSample sample(int i) {
    // The twist stays below 360 because decoding reduces larger values; without the remainder,
    // samples from 360 on would come back changed in the 400-sample stream.
    return PenSample{
        static_cast<std::uint16_t>(i),      static_cast<std::uint16_t>(2 * i), 100, 0, 0,
        static_cast<std::uint16_t>(i % 360)};
}

std::vector<PenSample> samples(std::initializer_list<int> xs) {
    std::vector<PenSample> out;
    for (const int x : xs) out.push_back(sample(x));
    return out;
}

TEST(PenRecoveryHistory, CarriesUpToSevenEarlierSamplesNewestFirst) {
    PenHistory history;
    for (int i = 0; i < 9; ++i) {
        const auto datagram =
            push_pen_sample(history, static_cast<std::uint16_t>(100 + i), sample(i));
        EXPECT_EQ(datagram.sequence, 100 + i);
        EXPECT_EQ(datagram.sample, sample(i));
        EXPECT_TRUE(datagram.has_history);
        EXPECT_EQ(datagram.pen_sequence, i);
        std::vector<PenSample> expected;
        // The current sample is not part of its own history: datagram 8 carries 7 down to 1, and
        // sample 0 has dropped out.
        for (int j = i - 1; j >= 0 && j >= i - 7; --j) expected.push_back(sample(j));
        EXPECT_EQ(datagram.history, expected) << "datagram " << i;
    }
    EXPECT_EQ(history.samples.size(), kPenHistoryDepth);
}

TEST(PenRecoveryHistory, FirstDatagramIsFifteenBytes) {
    PenHistory history;
    // 13 bytes for the header and sample plus 2 for the pen sequence. A full history adds 7 * 10
    // bytes, giving the 85 below.
    EXPECT_EQ(encode_pen_datagram(push_pen_sample(history, 0, sample(1))).size(), 15u);
    for (int i = 0; i < 10; ++i) push_pen_sample(history, 0, sample(i));
    EXPECT_EQ(encode_pen_datagram(push_pen_sample(history, 0, sample(1))).size(), 85u);
}

TEST(PenRecoveryHistory, PenSequenceWrapsAndSurvivesAnEmptiedQueue) {
    // With started set, pen_sequence is the number last used, so the next push wraps to 0.
    PenHistory history{.samples = {}, .pen_sequence = 65535, .started = true};
    push_pen_sample(history, 0, sample(1));
    EXPECT_EQ(history.pen_sequence, 0);
    // A "pen" control message empties the queue but keeps counting.
    history.samples.clear();
    const auto datagram = push_pen_sample(history, 0, sample(2));
    EXPECT_EQ(datagram.pen_sequence, 1);
    EXPECT_TRUE(datagram.history.empty());
}

// The datagram sequence can stay 0 in these tests, as recovery goes by pen_sequence.
PenDatagram with_history(std::uint16_t pen_sequence, std::vector<PenSample> history, int current) {
    return PenDatagram{.sequence = 0,
                       .sample = sample(current),
                       .has_history = true,
                       .pen_sequence = pen_sequence,
                       .history = std::move(history)};
}

TEST(PenRecovery, ReturnsTheMissedSamplesOldestFirst) {
    PenRecovery recovery;
    // Nothing has been seen yet, so there is no gap to fill: 9 and 8 are left out and 10 alone is
    // returned.
    EXPECT_EQ(recover_pen_samples(recovery, with_history(10, samples({9, 8}), 10)), samples({10}));
    // 11 and 12 were lost; the history holds them as its first two entries.
    EXPECT_EQ(
        recover_pen_samples(recovery, with_history(13, samples({12, 11, 10, 9, 8, 7, 6}), 13)),
        samples({11, 12, 13}));
    EXPECT_EQ(recovery.last_pen_sequence, 13);
}

TEST(PenRecovery, DropsOldAndRepeatedDatagrams) {
    PenRecovery recovery{.seen = true, .last_pen_sequence = 10};
    EXPECT_TRUE(recover_pen_samples(recovery, with_history(10, samples({9}), 10)).empty());
    EXPECT_TRUE(recover_pen_samples(recovery, with_history(9, samples({8}), 9)).empty());
    EXPECT_EQ(recovery.last_pen_sequence, 10);
    // The dropped datagrams have not moved the state, so 11 counts as the direct successor of 10.
    EXPECT_EQ(recover_pen_samples(recovery, with_history(11, samples({10}), 11)), samples({11}));
}

TEST(PenRecovery, CountsZeroAsNewerThan65535) {
    // From 65535 to 1 is two steps modulo 65536, so one sample was missed. The history entry for
    // 65535 itself must not come out again.
    PenRecovery recovery{.seen = true, .last_pen_sequence = 65535};
    EXPECT_EQ(recover_pen_samples(recovery, with_history(1, samples({0, 65535}), 1)),
              samples({0, 1}));
}

TEST(PenRecovery, TakesNoMoreThanTheHistoryHolds) {
    // Nineteen samples were missed but the history offers two, so 1 to 17 are gone and the rest
    // comes out in order.
    PenRecovery recovery{.seen = true, .last_pen_sequence = 0};
    EXPECT_EQ(recover_pen_samples(recovery, with_history(20, samples({19, 18}), 20)),
              samples({18, 19, 20}));
}

TEST(PenRecovery, PassesDatagramsWithoutHistoryAndKeepsItsState) {
    PenRecovery recovery{.seen = true, .last_pen_sequence = 40};
    const PenDatagram plain{.sequence = 0, .sample = sample(3)};
    EXPECT_EQ(recover_pen_samples(recovery, plain), samples({3}));
    EXPECT_TRUE(recovery.seen);
    // A datagram without history has no pen number to go by, so the 40 must stay for the next one
    // that has.
    EXPECT_EQ(recovery.last_pen_sequence, 40);
}

// A client sends n samples through the real codec; the link drops some datagrams. Every sample
// comes out once, in order, except those that fell more than seven datagrams behind the next
// one that arrived.
struct DropPattern {
    const char* what;
    std::vector<bool> dropped;
};

std::vector<bool> drop_runs(int n, std::initializer_list<std::pair<int, int>> runs) {
    std::vector<bool> dropped(static_cast<std::size_t>(n), false);
    for (const auto& [first, length] : runs) {
        // The runs must lie within n, as operator[] checks nothing. {20, 7} marks 20 to 26.
        for (int i = first; i < first + length; ++i) dropped[static_cast<std::size_t>(i)] = true;
    }
    return dropped;
}

std::vector<bool> drop_randomly(int n, double loss, unsigned seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution lose(loss);
    std::vector<bool> dropped(static_cast<std::size_t>(n));
    // Starts at 1, so the first datagram gets through. The fixed seed repeats the pattern from run
    // to run.
    for (int i = 1; i < n; ++i) dropped[static_cast<std::size_t>(i)] = lose(random);
    return dropped;
}

TEST(PenRecovery, RecoversADroppedStreamUpToTheHistoryDepth) {
    const int n = 400;
    const DropPattern patterns[] = {
        {"nothing dropped", drop_runs(n, {})},
        {"single drops", drop_runs(n, {{5, 1}, {9, 1}, {11, 1}, {200, 1}})},
        {"runs of exactly seven", drop_runs(n, {{20, 7}, {28, 7}, {100, 7}})},
        {"runs of eight and more", drop_runs(n, {{20, 8}, {50, 12}, {100, 30}})},
        {"every other", drop_randomly(n, 0.5, 1)},
        {"light random loss", drop_randomly(n, 0.1, 2)},
        {"heavy random loss", drop_randomly(n, 0.8, 3)},
    };
    for (const auto& pattern : patterns) {
        // Start near the wrap so the stream crosses pen sequence 65535 -> 0.
        PenHistory history{.samples = {}, .pen_sequence = 65400, .started = true};
        PenRecovery recovery;
        std::vector<PenSample> injected;
        std::vector<PenSample> expected;
        int last_received = -1;
        for (int i = 0; i < n; ++i) {
            // Pushed before the drop is looked up, because the lost sample must still enter the
            // history for a later datagram to carry it.
            const auto bytes = encode_pen_datagram(
                push_pen_sample(history, static_cast<std::uint16_t>(i), sample(i)));
            if (pattern.dropped[static_cast<std::size_t>(i)]) continue;
            const auto datagram = decode_pen_datagram(bytes);
            ASSERT_TRUE(datagram);
            const auto out = recover_pen_samples(recovery, *datagram);
            injected.insert(injected.end(), out.begin(), out.end());

            // Works out the expected output without the recovery code. After eight drops, 20 to
            // 27, datagram 28 gives max(20, 21) = 21, so sample 20 is lost; after seven drops,
            // datagram 27 gives max(20, 20) and nothing is lost.
            const int first = last_received < 0 ? i : std::max(last_received + 1, i - 7);
            for (int j = first; j <= i; ++j) expected.push_back(sample(j));
            last_received = i;
        }
        EXPECT_EQ(injected, expected) << pattern.what;
    }
}

TEST(PenRecovery, LosesNothingWhenNoRunOfDropsExceedsSeven) {
    const int n = 300;
    std::vector<bool> dropped(n, false);
    // Datagrams 0, 8, 16 and so on arrive, and the seven samples between two arrivals just fill
    // one history.
    for (int i = 1; i < n; ++i) dropped[static_cast<std::size_t>(i)] = (i % 8) != 0;  // 7 of 8 lost
    PenHistory history;
    PenRecovery recovery;
    std::vector<PenSample> injected;
    for (int i = 0; i < n; ++i) {
        const auto datagram = push_pen_sample(history, 0, sample(i));
        if (dropped[static_cast<std::size_t>(i)]) continue;
        const auto out = recover_pen_samples(recovery, datagram);
        injected.insert(injected.end(), out.begin(), out.end());
    }
    std::vector<PenSample> all;
    for (int i = 0; i <= 296; ++i) all.push_back(sample(i));  // 296 is the last one received
    EXPECT_EQ(injected, all);
}

}  // namespace
}  // namespace corvane::protocol
