/*
 * Feeds real Opus packets to an AudioReceiver and checks its counters, its queue and its next
 * expected number, then checks how AudioSender cuts pushed samples into frames. Packets enter
 * through receive_packet, which decodes, conceals or drops and keeps the queue bounded, and sound
 * leaves through take_samples, which holds back until 60 ms is queued. Queue sizes count the
 * values of all channels together, while take_samples is asked for samples per channel. Tests that
 * compare sound run a second decoder over the same packets in the same order, because Opus
 * decoding depends on what was decoded before.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane/audio/audio_receiver.hpp"
#include "corvane/audio/audio_sender.hpp"
#include "corvane/audio/opus_encoder.hpp"
#include "corvane/audio/sound_format.hpp"

namespace corvane::audio {
namespace {

// Real packets of a tone, one per frame, for a receiver to decode.
std::vector<std::vector<std::uint8_t>> packets(unsigned channels, std::size_t count) {
    auto encoder = OpusEncoder::create(channels, channels == 1, 64000);
    std::vector<std::vector<std::uint8_t>> made;
    for (std::size_t frame = 0; frame < count; ++frame) {
        std::vector<std::int16_t> values(frame_values(channels));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The integer division i / channels gives both values of a stereo pair the same time:
            // values 0 and 1 fall on sample 0, values 2 and 3 on sample 1. Starting from frame *
            // kFrameSamples lets the phase run on from one frame to the next.
            const double t = static_cast<double>(frame * kFrameSamples + i / channels) / kSampleRate;
            values[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 330 * t));
        }
        made.push_back(encoder->encode_frame(values).value());
    }
    return made;
}


// One row of the sequence table: the numbers fed to a new receiver, in order, and its state after
// the last one. The counters overlap: a frame that was decoded and later cut from the queue is in
// both decoded and dropped, as in the last row with 11 and 8.
struct Case {
    const char* what;
    std::vector<std::uint16_t> sequences;
    std::uint64_t decoded;
    std::uint64_t concealed;
    std::uint64_t dropped;
    std::size_t queued_values;
    std::uint16_t next_sequence;
    // True even with 200 ms queued, because receiving alone does not start playback; it takes a
    // call to take_samples with enough in the queue.
    bool refill;
};

// The cast wraps the number at 16 bits, so a run may pass from 65535 to 0.
std::vector<std::uint16_t> run_of(std::uint16_t first, std::size_t count) {
    std::vector<std::uint16_t> sequences;
    for (std::size_t i = 0; i < count; ++i) sequences.push_back(static_cast<std::uint16_t>(first + i));
    return sequences;
}

// Stereo: one frame is 1920 values, 60 ms 5760, 200 ms 19200.
const Case kCases[] = {
    {"the expected number is decoded with no concealment", {10, 11}, 2, 0, 0, 3840, 12, true},
    {"65535 is followed by 0 without a gap", {65535, 0}, 2, 0, 0, 3840, 1, true},
    {"one missing packet is concealed", {10, 12}, 2, 1, 0, 3 * 1920, 13, true},
    {"three missing packets are concealed", {10, 14}, 2, 3, 0, 5 * 1920, 15, true},
    {"four missing packets are waited out, not concealed", {10, 15}, 2, 0, 0, 2 * 1920, 16, true},
    {"a late packet is dropped and the expected number stays", {10, 12, 10}, 2, 1, 1, 3 * 1920, 13, true},
    {"a packet twice is dropped once", {10, 10}, 1, 0, 1, 1920, 11, true},
    {"a difference of exactly 32768 counts as late", {0, 32769}, 1, 0, 1, 1920, 1, true},
    {"a difference of 32767 is a gap", {0, 32768}, 2, 0, 0, 3840, 32769, true},
    {"200 ms queued is left alone", run_of(100, 10), 10, 0, 0, 19200, 110, true},
    {"more than 200 ms is cut to the newest 60 ms", run_of(100, 11), 11, 0, 8, 5760, 111, true},
};

// The distance from the expected number, taken modulo 65536, decides each case. After 10 the
// receiver expects 11: 14 is 3 ahead and gets three concealed frames, 15 is 4 ahead and gets none,
// and a second 10 is 65535 ahead, which counts as late.
TEST(AudioReceiver, SequenceTable) {
    const auto made = packets(2, 1);
    for (const auto& c : kCases) {
        auto receiver = AudioReceiver::create(2);
        ASSERT_TRUE(receiver);
        // The same packet serves for each number, since the table checks counts and sizes and not
        // the sound. The first number of a row sets where the receiver starts, so it needs a new
        // receiver.
        for (const auto sequence : c.sequences) receiver->receive_packet(sequence, made[0]);
        EXPECT_EQ(receiver->decoded(), c.decoded) << c.what;
        EXPECT_EQ(receiver->concealed(), c.concealed) << c.what;
        EXPECT_EQ(receiver->dropped(), c.dropped) << c.what;
        EXPECT_EQ(receiver->queued_values(), c.queued_values) << c.what;
        EXPECT_EQ(receiver->next_sequence(), c.next_sequence) << c.what;
        EXPECT_EQ(receiver->refilling(), c.refill) << c.what;
    }
}

TEST(AudioReceiver, OnlyWholeFramesCutAreCountedAsDropped) {
    const auto made = packets(2, 1);
    auto receiver = AudioReceiver::create(2).value();
    for (std::uint16_t n = 100; n < 110; ++n) receiver.receive_packet(n, made[0]);
    ASSERT_EQ(receiver.queued_values(), 19200u);
    // Playback may start because 19200 values are queued. The two takes remove 1920 + 1918 = 3838
    // values, leaving a queue that is no longer a multiple of a frame.
    ASSERT_EQ(receiver.take_samples(960).size(), 1920u);
    ASSERT_EQ(receiver.take_samples(959).size(), 1918u);  // 2 values short of a frame
    ASSERT_EQ(receiver.queued_values(), 15362u);
    receiver.receive_packet(110, made[0]);
    EXPECT_EQ(receiver.queued_values(), 17282u);
    EXPECT_EQ(receiver.dropped(), 0u);
    receiver.receive_packet(111, made[0]);  // 19202 values: over 200 ms
    EXPECT_EQ(receiver.queued_values(), 5760u);
    EXPECT_EQ(receiver.dropped(), 7u);  // 13442 values cut: seven whole frames and 2 values
}

// Eleven mono frames are 10560 values, over the 9600 that make 200 ms, so the last packet triggers
// the cut to 2880. The kept values must equal the tail of the reference decoder's output, which
// shows that the oldest sound goes first.
TEST(AudioReceiver, KeepsTheNewestValuesWhenItCuts) {
    const auto made = packets(1, 11);
    auto receiver = AudioReceiver::create(1).value();
    auto decoder = OpusDecoder::create(1).value();
    std::vector<std::int16_t> all;
    for (std::uint16_t n = 0; n < 11; ++n) {
        receiver.receive_packet(n, made[n]);
        const auto frame = decoder.decode_packet(std::span<const std::uint8_t>(made[n])).value();
        all.insert(all.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(receiver.queued_values(), 2880u);
    const auto kept = receiver.take_samples(2880);
    ASSERT_EQ(kept.size(), 2880u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.end() - 2880));
}

// A packet of 1001 bytes and an empty one both fail to decode. The very first packet still sets
// the numbering, so 6 follows 5 without a gap, and no concealed frame is queued in place of
// either.
TEST(AudioReceiver, PacketsThatDoNotDecodeAreDroppedButAdvanceTheNumber) {
    auto receiver = AudioReceiver::create(1).value();
    const std::vector<std::uint8_t> too_long(1001, 1);
    receiver.receive_packet(5, too_long);
    receiver.receive_packet(6, {});
    EXPECT_EQ(receiver.dropped(), 2u);
    EXPECT_EQ(receiver.decoded(), 0u);
    EXPECT_EQ(receiver.next_sequence(), 7);
    EXPECT_EQ(receiver.queued_values(), 0u);
}

// The queue holds 960 values at first and each gap adds 2880: 3840, 6720, 9600. The gap before
// packet 16 would bring 12480, so the bound has to be kept even when the packet that reveals the
// gap fails.
TEST(AudioReceiver, GapsBeforePacketsThatDoNotDecodeStayWithinTheBound) {
    auto receiver = AudioReceiver::create(1).value();
    receiver.receive_packet(0, packets(1, 1).front());
    const std::vector<std::uint8_t> too_long(1001, 1);
    // Each gap of three is made up for, and each packet after it fails: the queue still keeps
    // to its 200 ms.
    for (std::uint16_t sequence = 4; sequence < 200; sequence += 4) {
        receiver.receive_packet(sequence, too_long);
        ASSERT_LE(receiver.queued_values(), frame_values(1) * 10) << sequence;
    }
}

TEST(AudioReceiver, PlaybackWaitsFor60MsAndRefillsWhenItRunsDry) {
    const auto made = packets(2, 4);
    auto receiver = AudioReceiver::create(2).value();
    EXPECT_TRUE(receiver.take_samples(10).empty());
    receiver.receive_packet(0, made[0]);
    receiver.receive_packet(1, made[1]);
    // Two stereo frames are 40 ms, below the 60 ms needed, so nothing is handed out and the queue
    // stays whole.
    EXPECT_TRUE(receiver.take_samples(1).empty());
    EXPECT_EQ(receiver.queued_values(), 3840u);
    receiver.receive_packet(2, made[2]);
    const auto first = receiver.take_samples(480);
    EXPECT_EQ(first.size(), 960u);
    EXPECT_FALSE(receiver.refilling());
    // Ask for more than is left: the rest comes, and playback waits again.
    const auto rest = receiver.take_samples(5000);
    EXPECT_EQ(rest.size(), 5760u - 960u);
    EXPECT_TRUE(receiver.refilling());
    receiver.receive_packet(3, made[3]);
    // Running dry brought the waiting state back, so one frame of 20 ms is not enough to resume,
    // although a sample could be served from it.
    EXPECT_TRUE(receiver.take_samples(1).empty());
}

TEST(AudioReceiver, TakesFromTheFrontInOrder) {
    const auto made = packets(1, 3);
    auto receiver = AudioReceiver::create(1).value();
    auto decoder = OpusDecoder::create(1).value();
    std::vector<std::int16_t> expected;
    for (std::uint16_t n = 0; n < 3; ++n) {
        receiver.receive_packet(n, made[n]);
        const auto frame = decoder.decode_packet(std::span<const std::uint8_t>(made[n])).value();
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    std::vector<std::int16_t> taken;
    while (taken.size() < expected.size()) {
        // The 2880 values come out as four parts of 700 and a last one of 80. Once playback has
        // started, falling below 60 ms does not stop it; only running dry does.
        const auto part = receiver.take_samples(700);
        // An empty part would leave the loop without progress, so the test ends here instead of
        // spinning.
        ASSERT_FALSE(part.empty());
        taken.insert(taken.end(), part.begin(), part.end());
    }
    EXPECT_EQ(taken, expected);
}

// Values pushed in uneven batches must come out as frames of 1920 with order kept across the
// calls: 1000 values give no frame, and 920 more complete exactly one and leave nothing pending. A
// batch of 5000 then gives two frames and leaves 1160.
TEST(AudioReceiverSender, CutsWholeFramesAndKeepsTheRemainder) {
    AudioSender sender(2);
    std::vector<std::int16_t> first(1000);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::int16_t>(i);
    EXPECT_TRUE(sender.push_samples(first).empty());
    std::vector<std::int16_t> second(920);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::int16_t>(1000 + i);
    const auto frames = sender.push_samples(second);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 1920u);
    for (std::size_t i = 0; i < 1920; ++i) ASSERT_EQ(frames[0][i], static_cast<std::int16_t>(i));
    EXPECT_EQ(sender.pending_values(), 0u);

    std::vector<std::int16_t> long_batch(5000);
    for (std::size_t i = 0; i < long_batch.size(); ++i) long_batch[i] = static_cast<std::int16_t>(i);
    const auto two = sender.push_samples(long_batch);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1][0], 1920);
    EXPECT_EQ(sender.pending_values(), 5000u - 3840u);
}

}  // namespace
}  // namespace corvane::audio
