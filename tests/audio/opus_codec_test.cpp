/*
 * Checks the Opus encoder and decoder wrappers together with the bitrate clamp and the silence
 * test for frames. Both wrappers work in frames of 960 samples per channel and report bad input as
 * an error result whose exact message is compared here. Tones from one helper go through the
 * encoder, and its packets go to a decoder that keeps state between calls, so frames are encoded
 * and decoded in order. Plain libopus is used directly where a packet is needed that the wrapper
 * would not make.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <opus.h>

#include "corvane/audio/opus_decoder.hpp"
#include "corvane/audio/opus_encoder.hpp"
#include "corvane/audio/sound_format.hpp"

namespace corvane::audio {
namespace {

// Makes one interleaved frame with the same sine in each channel. frame_index shifts the start
// time, so frames 0, 1, 2 and on join into one unbroken tone without a jump at the edges.
std::vector<std::int16_t> tone(unsigned channels, double hertz, std::size_t frame_index = 0) {
    std::vector<std::int16_t> values(frame_values(channels));
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const double t = static_cast<double>(frame_index * kFrameSamples + i) / kSampleRate;
        const auto value = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hertz * t));
        for (unsigned c = 0; c < channels; ++c) values[i * channels + c] = value;
    }
    return values;
}

TEST(OpusCodecEncoder, ChannelCountsOtherThanOneOrTwoAreRefused) {
    for (const unsigned channels : {0u, 3u}) {
        const auto encoder = OpusEncoder::create(channels, false, 96000);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().message(), fmt::format("{} channels: Opus here takes 1 or 2", channels));
        const auto decoder = OpusDecoder::create(channels);
        ASSERT_FALSE(decoder);
        EXPECT_EQ(decoder.error().message(), fmt::format("{} channels: Opus here takes 1 or 2", channels));
    }
}

// Values outside 6000 to 256000 are moved to the nearer limit and still count as success, so
// callers get no error for 1000 or -5. The 6001 row shows that values inside the range are not
// rounded.
TEST(OpusCodecEncoder, TheBitrateIsKeptWithinItsLimits) {
    struct Case {
        std::int32_t wanted;
        std::int32_t applied;
    };
    const Case cases[] = {{1000, 6000}, {6000, 6000}, {6001, 6001}, {32000, 32000},
                          {256000, 256000}, {300000, 256000}, {-5, 6000}};
    auto encoder = OpusEncoder::create(2, false, 96000);
    ASSERT_TRUE(encoder);
    for (const auto& c : cases) {
        ASSERT_TRUE(encoder->set_bitrate(c.wanted)) << c.wanted;
        EXPECT_EQ(encoder->bitrate().value(), c.applied) << c.wanted;
    }
    // The limits hold at creation too, not just in set_bitrate.
    auto created_low = OpusEncoder::create(1, true, 10);
    ASSERT_TRUE(created_low);
    EXPECT_EQ(created_low->bitrate().value(), 6000);
    // The argument has to be clamped at 64 bits: the low 32 bits of 2^40 are zero, so narrowing
    // first would give 6000 instead of 256000.
    EXPECT_EQ(clamp_bitrate(std::int64_t{1} << 40), 256000);
}

// The length is counted in values over all channels, so the message speaks of 1920 for stereo. A
// mono frame of 960 given to the stereo encoder is refused and not taken as half a frame.
TEST(OpusCodecEncoder, AFrameMustBeExactlyOneFrameLong) {
    auto mono = OpusEncoder::create(1, true, 32000);
    ASSERT_TRUE(mono);
    const std::vector<std::int16_t> short_frame(959);
    const auto refused = mono->encode_frame(short_frame);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a frame is 960 samples, not 959");

    auto stereo = OpusEncoder::create(2, false, 96000);
    ASSERT_TRUE(stereo);
    const auto mono_length = stereo->encode_frame(tone(1, 440));
    ASSERT_FALSE(mono_length);
    EXPECT_EQ(mono_length.error().message(), "a frame is 1920 samples, not 960");
}

TEST(OpusCodecEncoder, PacketsStayWithinTheLimitAtTheHighestBitrate) {
    auto encoder = OpusEncoder::create(2, false, 256000);
    ASSERT_TRUE(encoder);
    // Noise compresses badly, which pushes packet sizes up; 256000 bits per second is about 640
    // bytes for a 20 ms frame. The fixed start value makes each run the same, and the unsigned
    // arithmetic wraps by definition.
    std::uint32_t noise = 1;
    for (int frame = 0; frame < 50; ++frame) {
        std::vector<std::int16_t> values(frame_values(2));
        for (auto& v : values) {
            noise = noise * 1664525u + 1013904223u;
            v = static_cast<std::int16_t>(noise >> 16);
        }
        const auto packet = encoder->encode_frame(values);
        ASSERT_TRUE(packet);
        EXPECT_GE(packet->size(), 1u);
        EXPECT_LE(packet->size(), kMaxPacketBytes);
    }
}

TEST(OpusCodecDecoder, DecodesWhatTheEncoderMadeAndConcealsAnAbsentPacket) {
    auto encoder = OpusEncoder::create(2, false, 96000);
    auto decoder = OpusDecoder::create(2);
    ASSERT_TRUE(encoder && decoder);
    double energy = 0;
    for (std::size_t frame = 0; frame < 10; ++frame) {
        const auto packet = encoder->encode_frame(tone(2, 440, frame));
        ASSERT_TRUE(packet);
        const auto decoded = decoder->decode_packet(*packet);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->size(), 1920u);
        // The first five frames are left out of the energy, since the codec's delay and start-up
        // make the beginning of the output weaker than the input.
        if (frame >= 5) {
            for (const auto v : *decoded) energy += static_cast<double>(v) * v;
        }
    }
    // A sine of amplitude 8000 has a mean square of 32 million; Opus keeps most of it.
    EXPECT_GT(energy / (5 * 1920), 16e6);
    // No packet at all asks for concealment and yields a full frame. That differs from a packet of
    // zero bytes, which is an error.
    const auto concealed = decoder->decode_packet(std::nullopt);
    ASSERT_TRUE(concealed);
    EXPECT_EQ(concealed->size(), 1920u);
}

// Covers four refusals by one decoder: too many bytes, no bytes, a valid packet of the wrong
// duration, and bytes that libopus rejects.
TEST(OpusCodecDecoder, RefusesPacketsOfNoBytesOrTooManyAndFramesOfAnotherLength) {
    auto decoder = OpusDecoder::create(1);
    ASSERT_TRUE(decoder);
    const std::vector<std::uint8_t> too_long(1001, 0xfc);
    const auto long_refused = decoder->decode_packet(std::span<const std::uint8_t>(too_long));
    ASSERT_FALSE(long_refused);
    EXPECT_EQ(long_refused.error().message(), "a packet of 1001 bytes");
    const auto empty_refused = decoder->decode_packet(std::span<const std::uint8_t>());
    ASSERT_FALSE(empty_refused);
    EXPECT_EQ(empty_refused.error().message(), "a packet of 0 bytes");

    // A 10 ms packet from a plain libopus encoder.
    int code = 0;
    ::OpusEncoder* raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &code);
    // The raw encoder is owned by this test and is destroyed right after its one use, before the
    // next assertion could leave the function.
    ASSERT_NE(raw, nullptr);
    const std::vector<std::int16_t> half(480, 100);
    std::vector<std::uint8_t> packet(1000);
    const int written = opus_encode(raw, half.data(), 480, packet.data(), 1000);
    opus_encoder_destroy(raw);
    ASSERT_GT(written, 0);
    // Opus takes the packet's length from its caller, so the buffer must shrink to the bytes
    // written before it is decoded.
    packet.resize(static_cast<std::size_t>(written));
    const auto short_frame = decoder->decode_packet(std::span<const std::uint8_t>(packet));
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().message(), "a packet of 480 samples, not 960");

    // A packet libopus cannot read: a code-3 frame count of zero.
    const std::vector<std::uint8_t> broken = {0x03, 0x00};
    const auto unreadable = decoder->decode_packet(std::span<const std::uint8_t>(broken));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), fmt::format("decoding: Opus error {}", OPUS_INVALID_PACKET));
}

// The rest of the frame is filled with 1, which is within the tolerance, so the single changed
// value decides the result. It sits in the middle of the frame, where a check of just the ends
// would miss it.
TEST(OpusCodecSilentFrame, OnlySamplesWithinTwoOfZeroAreSilent) {
    struct Case {
        const char* what;
        std::int16_t odd_sample;
        bool silent;
    };
    const Case cases[] = {{"all zero", 0, true},   {"one sample of 2", 2, true}, {"one sample of -2", -2, true},
                          {"one sample of 3", 3, false}, {"one sample of -3", -3, false},
                          {"one loud sample", 20000, false}};
    for (const auto& c : cases) {
        std::vector<std::int16_t> frame(1920, 1);
        frame[1234] = c.odd_sample;
        EXPECT_EQ(is_silent_frame(frame), c.silent) << c.what;
    }
}

}  // namespace
}  // namespace corvane::audio
