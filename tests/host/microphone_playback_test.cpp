#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane/audio/opus_decoder.hpp"
#include "corvane/audio/opus_encoder.hpp"
#include "support/log_capture.hpp"
#include "sound/microphone_playback.hpp"
#include "support/pulse.hpp"

namespace corvane::host {
namespace {

// A client's microphone: a sweep in 20 ms frames, each encoded as the client does (voice, mono,
// 32000 bit/s) and carried in a microphone datagram as the host receives it.
std::vector<protocol::AudioDatagram> microphone_datagrams(std::size_t count, unsigned channels = 1,
                                                          std::uint16_t first = 0) {
    auto encoder = audio::OpusEncoder::create(channels, true, 32000).value();
    std::vector<protocol::AudioDatagram> datagrams;
    for (std::size_t frame = 0; frame < count; ++frame) {
        std::vector<std::int16_t> values(960 * channels);
        for (std::size_t i = 0; i < 960; ++i) {
            const double t = static_cast<double>(frame * 960 + i) / 48000;
            const auto value = static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * (300 * t + 900 * t * t)));
            for (unsigned c = 0; c < channels; ++c) values[i * channels + c] = value;
        }
        protocol::AudioDatagram datagram;
        datagram.microphone = true;
        datagram.sequence = static_cast<std::uint16_t>(first + frame);
        datagram.channels = static_cast<std::uint8_t>(channels);
        datagram.packet = encoder.encode_frame(values).value();
        // Through the wire form, as the session's dispatch hands it over.
        datagrams.push_back(protocol::decode_audio_datagram(protocol::encode_audio_datagram(datagram)).value());
    }
    return datagrams;
}

TEST(MicrophonePlaybackPacket, OnlyMicrophoneDatagramsReachTheReceiver) {
    MicrophoneShared shared;
    auto host_sound = microphone_datagrams(1).front();
    host_sound.microphone = false;
    play_microphone_packet(shared, host_sound);
    EXPECT_FALSE(shared.receiver);
    EXPECT_EQ(take_device_frames(shared, 4), std::vector<std::int16_t>(8, 0));

    for (const auto& datagram : microphone_datagrams(2)) play_microphone_packet(shared, datagram);
    ASSERT_TRUE(shared.receiver);
    EXPECT_EQ(shared.receiver->channels(), 1u);
    EXPECT_EQ(shared.receiver->decoded(), 2u);
}

TEST(MicrophonePlaybackPacket, AnotherChannelCountReplacesTheReceiver) {
    MicrophoneShared shared;
    for (const auto& datagram : microphone_datagrams(3)) play_microphone_packet(shared, datagram);
    ASSERT_EQ(shared.receiver->queued_values(), 3u * 960);
    // The client switches to stereo: what was queued is lost, and the new receiver starts afresh.
    play_microphone_packet(shared, microphone_datagrams(1, 2, 500).front());
    ASSERT_TRUE(shared.receiver);
    EXPECT_EQ(shared.receiver->channels(), 2u);
    EXPECT_EQ(shared.receiver->queued_values(), 1920u);
    EXPECT_EQ(shared.receiver->next_sequence(), 501);
    EXPECT_TRUE(shared.receiver->refilling());

    // A channel count no decoder takes leaves no receiver, and the packet is dropped.
    auto odd = microphone_datagrams(1, 2, 501).front();
    odd.channels = 3;
    play_microphone_packet(shared, odd);
    EXPECT_FALSE(shared.receiver);
}

TEST(MicrophonePlaybackPacket, AMonoMicrophoneIsHeardOnBothChannels) {
    MicrophoneShared shared;
    const auto datagrams = microphone_datagrams(3);
    auto decoder = audio::OpusDecoder::create(1).value();
    std::vector<std::int16_t> mono;
    for (const auto& datagram : datagrams) {
        play_microphone_packet(shared, datagram);
        const auto frame = decoder.decode_packet(std::span<const std::uint8_t>(datagram.packet)).value();
        mono.insert(mono.end(), frame.begin(), frame.end());
    }
    // 60 ms are queued, so playback starts: 2000 frames asked, 2880 there.
    const auto first = take_device_frames(shared, 2000);
    ASSERT_EQ(first.size(), 4000u);
    for (std::size_t i = 0; i < 2000; ++i) {
        ASSERT_EQ(first[2 * i], mono[i]) << i;
        ASSERT_EQ(first[2 * i + 1], mono[i]) << i;
    }
    // Running dry: the rest, then silence for what is missing.
    const auto rest = take_device_frames(shared, 1000);
    ASSERT_EQ(rest.size(), 2000u);
    EXPECT_EQ(rest[2 * 879], mono[2879]);
    for (std::size_t i = 880 * 2; i < rest.size(); ++i) ASSERT_EQ(rest[i], 0) << i;
}

using MicrophonePlaybackTest = test::PulseTest;

TEST_F(MicrophonePlaybackTest, TheClientsMicrophoneIsHeardOnTheCable) {
    add_sink("CABLE_Input", "CABLE Input");
    test::LogCapture log;
    // The device is kept only 40 ms ahead, so a machine busy enough to starve the render thread
    // for longer makes the sound daemon play a gap: such a run is tried again, while a fault in
    // the playback fails every try.
    std::string why;
    bool heard_whole = false;
    for (int attempt = 0; attempt < 3 && !heard_whole; ++attempt) {
        auto playback = start_microphone_playback("cable");
        ASSERT_TRUE(playback) << playback.error().chain_text();
        ASSERT_TRUE(playback->running());
        test::PulseRecorder recorder(*pulse_, "CABLE_Input.monitor", 48 * 1000);
        ASSERT_TRUE(recorder.started());

        // Nine packets at once: 180 ms, under the receiver's 200 ms bound, so all of it plays.
        const auto datagrams = microphone_datagrams(9);
        auto decoder = audio::OpusDecoder::create(1).value();
        std::vector<std::int16_t> expected;
        for (const auto& datagram : datagrams) {
            play_microphone_packet(*playback->shared(), datagram);
            const auto frame = decoder.decode_packet(std::span<const std::uint8_t>(datagram.packet)).value();
            for (const auto value : frame) {
                expected.push_back(value);
                expected.push_back(value);
            }
        }
        why.clear();
        const auto heard = recorder.take(why);
        ASSERT_EQ(heard.size(), 48u * 1000 * 2) << why;
        heard_whole = test::heard_in(heard, expected, why);
        *playback = MicrophonePlayback();
    }
    EXPECT_TRUE(heard_whole) << why;
    EXPECT_EQ(log.targeted_lines().front(), "INFO corvane::sound: sound: a client's microphone plays into CABLE Input");
}

TEST_F(MicrophonePlaybackTest, ADeviceThatIsNotThereIsAnError) {
    const auto playback = start_microphone_playback("cable");
    ASSERT_FALSE(playback);
    EXPECT_EQ(playback.error().message(), "no playback device with cable in its name (see `corvane sound-devices`)");
}

}  // namespace
}  // namespace corvane::host
