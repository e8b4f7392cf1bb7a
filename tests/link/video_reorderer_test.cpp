#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "transport/video_reorderer.hpp"

namespace corvane::link {
namespace {

constexpr auto kNone = kNoPreviousFrame;

struct Arrival {
    std::uint64_t seq;
    std::uint64_t prev;
    bool keyframe;
    std::vector<std::uint64_t> delivered;  // what this arrival lets out, in order
};

ReceivedFrame frame_of(std::uint64_t seq, std::uint64_t prev, bool keyframe) {
    // The data names the frame, so a delivery can be told from another frame's.
    return {{static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8)}, seq, prev, keyframe};
}

std::vector<std::uint64_t> seqs_of(const std::vector<ReceivedFrame>& frames) {
    std::vector<std::uint64_t> seqs;
    for (const auto& f : frames) {
        EXPECT_EQ(f.data, frame_of(f.seq, f.prev, f.keyframe).data);
        seqs.push_back(f.seq);
    }
    return seqs;
}

std::vector<Arrival> chain(std::uint64_t first, std::uint64_t last, std::set<std::uint64_t> keys = {}) {
    std::vector<Arrival> arrivals;
    for (std::uint64_t seq = first; seq <= last; ++seq) arrivals.push_back({seq, seq - 1, keys.contains(seq), {}});
    return arrivals;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> seqs;
    for (std::uint64_t seq = first; seq <= last; ++seq) seqs.push_back(seq);
    return seqs;
}

struct ReorderCase {
    const char* what;
    std::vector<Arrival> arrivals;
};

std::vector<ReorderCase> cases() {
    std::vector<ReorderCase> all;
    all.push_back({"streams completing 2 then 1 come out 1 then 2",
                   {{0, kNone, true, {0}}, {2, 1, false, {}}, {1, 0, false, {1, 2}}}});
    all.push_back({"a first frame that is no keyframe is discarded, then all waits for a keyframe",
                   {{0, kNone, false, {}}, {1, 0, false, {}}, {2, 1, true, {2}}, {3, 2, false, {3}}}});
    all.push_back({"frames dropped at the host open a gap that only a keyframe closes",
                   {{4, kNone, true, {4}},
                    {5, 4, false, {5}},
                    {7, 5, false, {}},
                    {8, 7, false, {}},
                    {9, 8, true, {9}},
                    {10, 9, false, {10}}}});
    {
        // Frame 1 never completes: the 33rd waiting frame gives it up, and the keyframe among
        // the waiting chain is the first frame out.
        ReorderCase c{"a hole is skipped once 33 frames wait, from the next keyframe on", {{0, kNone, true, {0}}}};
        auto waiting = chain(2, 34, {20});
        waiting.back().delivered = range(20, 34);
        c.arrivals.insert(c.arrivals.end(), waiting.begin(), waiting.end());
        all.push_back(c);
    }
    {
        // Frame 1 arrives after the reorderer gave it up. Kept, it would wait for ever, and the
        // skip over the next hole (frame 35) would send the chain back to it and let this old
        // keyframe out after frame 34.
        ReorderCase c{"a frame arriving behind the chain is discarded, also at the next skip", {{0, kNone, true, {0}}}};
        auto first = chain(2, 34, {10});
        first.back().delivered = range(10, 34);
        c.arrivals.insert(c.arrivals.end(), first.begin(), first.end());
        c.arrivals.push_back({1, 0, true, {}});
        auto second = chain(36, 68, {50});
        second.back().delivered = range(50, 68);
        c.arrivals.insert(c.arrivals.end(), second.begin(), second.end());
        c.arrivals.push_back({35, 34, true, {}});
        c.arrivals.push_back({69, 68, false, {69}});
        all.push_back(c);
    }
    all.push_back({"of two frames after the same one, the later replaces the earlier",
                   {{0, kNone, true, {0}}, {2, 1, false, {}}, {3, 1, true, {}}, {1, 0, false, {1, 3}}}});
    all.push_back({"a frame whose seq does not lie ahead of its prev, or is all ones, is discarded",
                   {{0, kNone, true, {0}},
                    {1, 1, true, {}},
                    {0, 0, true, {}},
                    {1, 0, false, {1}},
                    {2, 1, false, {2}},
                    {kNone, 2, true, {}},
                    {3, 2, false, {3}}}});
    return all;
}

TEST(VideoReorderer, Cases) {
    for (const auto& c : cases()) {
        VideoReorderer reorderer;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            const auto& a = c.arrivals[i];
            EXPECT_EQ(seqs_of(reorderer.push(frame_of(a.seq, a.prev, a.keyframe))), a.delivered)
                << c.what << ", arrival " << i << " (seq " << a.seq << ")";
        }
    }
}

TEST(VideoReorderer, LeavesAtMost32FramesWaiting) {
    VideoReorderer reorderer;
    reorderer.push(frame_of(0, kNone, true));
    for (std::uint64_t seq = 2; seq < 2 + 200; ++seq) {
        // Every 40th frame is lost, so the chain keeps waiting behind holes.
        if (seq % 40 == 0) continue;
        reorderer.push(frame_of(seq, seq - 1, seq % 7 == 0));
        ASSERT_LE(reorderer.waiting(), 32u);
    }
}

// 300 frames as a host sends them: keyframes every 30, a few frames dropped at the host, and
// streams that complete up to 8 frames late; some never complete (reset) and some complete so
// late that the reorderer has given them up, one of them a keyframe.
TEST(VideoReorderer, ThreeHundredFramesComeOutInOrderWithTheGapAndKeyframeRules) {
    struct Sent {
        std::uint64_t seq;
        std::uint64_t prev;
        bool keyframe;
    };
    const std::set<std::uint64_t> dropped_at_host = {17, 18, 140, 141, 142};
    std::vector<Sent> sent;
    std::uint64_t prev = kNone;
    for (std::uint64_t seq = 0; sent.size() < 300; ++seq) {
        if (dropped_at_host.contains(seq)) continue;
        sent.push_back({seq, prev, seq % 30 == 0});
        prev = seq;
    }
    // Positions in `sent`, at least 40 apart, the last well before the end so that it is skipped.
    const std::set<std::size_t> reset = {45, 170, 250};
    const std::set<std::size_t> very_late = {95, 210};
    ASSERT_FALSE(sent[95].keyframe);

    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delay(0, 8);
    std::multimap<std::size_t, std::size_t> completion;  // time -> position
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (reset.contains(i)) continue;
        completion.emplace(i + (very_late.contains(i) ? 60 : delay(random)), i);
    }
    // Make the second very late frame a keyframe: let out, it would break the order.
    sent[210].keyframe = true;

    VideoReorderer reorderer;
    std::vector<std::uint64_t> delivered;
    for (const auto& [time, i] : completion) {
        for (const auto& f : reorderer.push(frame_of(sent[i].seq, sent[i].prev, sent[i].keyframe))) {
            delivered.push_back(f.seq);
        }
    }

    // What must come out: a frame that completed in time, when it is a keyframe, or when the
    // frame before it came out and the host dropped nothing in between.
    std::vector<std::uint64_t> expected;
    bool previous_out = false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const bool in_time = !reset.contains(i) && !very_late.contains(i);
        const bool contiguous = sent[i].prev == kNone || sent[i].seq == sent[i].prev + 1;
        previous_out = in_time && (sent[i].keyframe || (previous_out && contiguous));
        if (previous_out) expected.push_back(sent[i].seq);
    }
    EXPECT_TRUE(std::ranges::is_sorted(delivered));
    EXPECT_EQ(delivered, expected);
    EXPECT_GT(expected.size(), 150u);
}

}  // namespace
}  // namespace corvane::link
