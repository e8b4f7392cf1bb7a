// The host's sound on its way to the speaker and the microphone on its way to the host, over the
// fake link: real Opus packets, the session's playback queue and its microphone encoder.
#include <gtest/gtest.h>

#include <cmath>

#include "corvane/audio/opus_decoder.hpp"
#include "corvane/audio/opus_encoder.hpp"
#include "paused_session.hpp"

namespace corvane::client {
namespace {

using testing::bodies_of;
using testing::PausedSession;

constexpr std::size_t kFrame = 960;

// A 440 Hz tone starting at sample `from`, loud enough not to count as silence.
std::vector<std::int16_t> tone_from(std::size_t samples, unsigned channels, std::size_t from = 0) {
    std::vector<std::int16_t> out;
    for (std::size_t i = from; i < from + samples; ++i) {
        const auto value = static_cast<std::int16_t>(6000 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / 48'000));
        for (unsigned c = 0; c < channels; ++c) out.push_back(value);
    }
    return out;
}

// Packets of the host's sound, each 20 ms, numbered from `first`.
class HostSound {
public:
    explicit HostSound(unsigned channels) : channels_(channels), encoder_(audio::OpusEncoder::create(channels, false, 64'000).value()) {}

    std::vector<std::uint8_t> next_packet() {
        return encoder_.encode_frame(tone_from(kFrame, channels_, kFrame * made_++)).value();
    }
    std::vector<std::uint8_t> datagram(std::uint16_t sequence, const std::vector<std::uint8_t>& packet) const {
        return protocol::encode_audio_datagram(
            {.microphone = false, .sequence = sequence, .channels = static_cast<std::uint8_t>(channels_), .packet = packet});
    }

private:
    unsigned channels_;
    audio::OpusEncoder encoder_;
    std::size_t made_ = 0;
};

bool all_zero(std::span<const std::int16_t> values) {
    return std::ranges::all_of(values, [](std::int16_t value) { return value == 0; });
}

TEST(SessionSound, PlaybackWaitsFor60MsThenPlaysFromTheOldestSampleAndWaitsAgainWhenDry) {
    PausedSession paused;
    HostSound host(2);
    // Sound that comes while it is off is dropped.
    paused.push_datagram(host.datagram(0, host.next_packet()));
    paused.session->set_sound(true);
    paused.settle();
    EXPECT_EQ(bodies_of<protocol::Audio>(paused.link->messages()), std::vector<protocol::Audio>{{true}});

    // The speaker's own decoder, fed the same packets, tells what should come out.
    auto reference = audio::OpusDecoder::create(2).value();
    std::vector<std::int16_t> expected;
    std::vector<std::int16_t> speaker(2 * kFrame * 3, 1);
    for (std::uint16_t sequence = 1; sequence <= 3; ++sequence) {
        EXPECT_EQ(paused.session->fill_playback(speaker), 0u) << "packet " << sequence;
        EXPECT_TRUE(all_zero(speaker));
        const auto packet = host.next_packet();
        const auto decoded = reference.decode_packet(packet).value();
        expected.insert(expected.end(), decoded.begin(), decoded.end());
        paused.push_datagram(host.datagram(sequence, packet));
    }
    EXPECT_EQ(paused.session->fill_playback(speaker), speaker.size());
    EXPECT_EQ(speaker, expected);

    // Dry in the middle of a buffer: what there is, then silence, then a wait for 60 ms again.
    paused.push_datagram(host.datagram(4, host.next_packet()));
    std::vector<std::int16_t> larger(4000, 1);
    EXPECT_EQ(paused.session->fill_playback(larger), 2 * kFrame);
    EXPECT_FALSE(all_zero(std::span(larger).first(2 * kFrame)));
    EXPECT_TRUE(all_zero(std::span(larger).subspan(2 * kFrame)));
    paused.push_datagram(host.datagram(5, host.next_packet()));
    EXPECT_EQ(paused.session->fill_playback(larger), 0u);

    // Off forgets what was queued.
    paused.push_datagram(host.datagram(6, host.next_packet()));
    paused.push_datagram(host.datagram(7, host.next_packet()));
    paused.session->set_sound(false);
    EXPECT_EQ(paused.session->fill_playback(larger), 0u);
    EXPECT_TRUE(all_zero(larger));
}

TEST(SessionSound, MonoSoundPlaysOnBothChannels) {
    PausedSession paused;
    HostSound host(1);
    paused.session->set_sound(true);
    for (std::uint16_t sequence = 0; sequence < 3; ++sequence) paused.push_datagram(host.datagram(sequence, host.next_packet()));
    std::vector<std::int16_t> speaker(2 * kFrame * 3);
    EXPECT_EQ(paused.session->fill_playback(speaker), speaker.size());
    EXPECT_FALSE(all_zero(speaker));
    for (std::size_t i = 0; i < speaker.size(); i += 2) ASSERT_EQ(speaker[i], speaker[i + 1]) << i;
}

TEST(SessionSound, TheMicrophoneSendsWholeFramesSkipsSilenceAndRestartsItsSequence) {
    PausedSession paused;
    paused.session->send_microphone(tone_from(2000, 1));
    EXPECT_TRUE(paused.link->datagrams().empty()) << "the microphone is off";

    paused.session->set_microphone(true);
    paused.session->send_microphone(tone_from(1500, 1));
    EXPECT_EQ(paused.link->datagrams().size(), 1u) << "960 sent, 540 kept";
    paused.session->send_microphone(tone_from(420, 1, 1500));
    paused.session->send_microphone(std::vector<std::int16_t>(kFrame, 2));
    paused.session->send_microphone(tone_from(kFrame, 1));
    paused.session->set_microphone(false);
    paused.session->send_microphone(tone_from(kFrame, 1));
    paused.session->set_microphone(true);
    paused.session->send_microphone(tone_from(kFrame, 1));
    paused.settle();

    std::vector<std::uint16_t> sequences;
    for (const auto& sent : paused.link->datagrams()) {
        const auto datagram = protocol::decode_audio_datagram(sent.bytes);
        ASSERT_TRUE(datagram);
        EXPECT_TRUE(datagram->microphone);
        EXPECT_EQ(datagram->channels, 1);
        sequences.push_back(datagram->sequence);
    }
    EXPECT_EQ(sequences, (std::vector<std::uint16_t>{0, 1, 2, 0})) << "the silent frame takes no number";
    EXPECT_EQ(bodies_of<protocol::Mic>(paused.link->messages()), (std::vector<protocol::Mic>{{true}, {false}, {true}}));
}

}  // namespace
}  // namespace corvane::client
