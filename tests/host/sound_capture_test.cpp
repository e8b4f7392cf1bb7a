/*
 * Checks the way from played sound to numbered Opus datagrams, first with HostSoundEncoder alone
 * and then with a whole capture on a sound server. Both hand their datagrams to a sender callback,
 * which SentDatagrams supplies and records behind a mutex. The capture tests play into a sink
 * until enough datagrams have come, replace the capture with an empty one, and then decode what
 * was gathered. Through silence, device changes and reopening, the sequence numbers must run on
 * without a gap.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "corvane/audio/opus_decoder.hpp"
#include "corvane/protocol/datagram.hpp"
#include "support/log_capture.hpp"
#include "sound/host_sound_encoder.hpp"
#include "sound/sound_capture.hpp"
#include "support/pulse.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// The datagrams a capture sent, as the session's link would have taken them.
class SentDatagrams {
public:
    // The callback holds a pointer to this object, so the object must outlive the capture using
    // it; the tests declare it before the capture for that reason. The bytes are copied because a
    // span does not own them.
    DatagramSender sender() {
        return [this](std::span<const std::uint8_t> bytes) {
            const std::lock_guard lock(mutex_);
            sent_.emplace_back(bytes.begin(), bytes.end());
            changed_.notify_all();
        };
    }
    // Waits until at least `count` have come; false when they do not within the limit.
    bool wait_for(std::size_t count, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
    }
    std::size_t count() {
        const std::lock_guard lock(mutex_);
        return sent_.size();
    }
    // Returns a copy made under the lock, so the caller can go through it while more datagrams
    // arrive.
    std::vector<std::vector<std::uint8_t>> all() {
        const std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> sent_;
};

// The first byte, 17, marks the datagram's kind. One that does not decode fails the test and is
// left out, so positions here match the sending order as long as all of them decode.
std::vector<protocol::AudioDatagram> decoded(const std::vector<std::vector<std::uint8_t>>& sent) {
    std::vector<protocol::AudioDatagram> datagrams;
    for (const auto& bytes : sent) {
        EXPECT_EQ(bytes.at(0), 17) << "host sound";
        auto datagram = protocol::decode_audio_datagram(bytes);
        EXPECT_TRUE(datagram);
        if (datagram) datagrams.push_back(std::move(*datagram));
    }
    return datagrams;
}

// Numbered 0, 1, 2, ... in the order sent: no gap, no repeat.
void expect_numbered_from_zero(const std::vector<protocol::AudioDatagram>& datagrams) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // The index is cut to 16 bits as the sequence number is, so a run longer than 65536
        // datagrams would still compare correctly. The first mismatch ends the check, since the
        // later ones would just repeat it.
        ASSERT_EQ(datagrams[i].sequence, static_cast<std::uint16_t>(i)) << "datagram " << i;
        EXPECT_FALSE(datagrams[i].microphone);
        EXPECT_EQ(datagrams[i].channels, 2);
    }
}

// Left and right samples alternate, so the vector holds two values for each frame: 960 frames are
// 1920 samples.
std::vector<std::int16_t> stereo_frames(std::size_t frames, std::int16_t value) {
    return std::vector<std::int16_t>(frames * 2, value);
}

// A packet covers 960 stereo frames, 20 ms at 48 frames a millisecond. The 70 ms tone is 3360
// frames: three packets go out and 480 frames stay in the encoder until the next push.
TEST(SoundCaptureHostSoundEncoder, SendsNumberedFramesAndSkipsSilenceWithoutANumber) {
    auto encoder = HostSoundEncoder::create(96000);
    ASSERT_TRUE(encoder);
    SentDatagrams sent;
    std::uint16_t sequence = 0;
    const auto tone = test::stereo_tone(440, 70);  // three whole frames and half of one
    ASSERT_TRUE(encoder->push(tone, sequence, sent.sender()));
    EXPECT_EQ(sent.count(), 3u);
    // The half frame left over is finished by silence: not silent, so it is sent.
    ASSERT_TRUE(encoder->push(stereo_frames(480, 0), sequence, sent.sender()));
    EXPECT_EQ(sent.count(), 4u);
    // Whole frames within -2..2 take no number.
    auto quiet = stereo_frames(960 * 3, 2);
    quiet[7] = -2;
    ASSERT_TRUE(encoder->push(quiet, sequence, sent.sender()));
    EXPECT_EQ(sent.count(), 4u);
    // The counter belongs to the caller and moves on only for packets sent. The three quiet ones
    // left it at 4, which the next audible packet then takes.
    EXPECT_EQ(sequence, 4);
    auto nearly_quiet = stereo_frames(960, 0);
    // One sample of 3, just past the quiet range, is enough for its whole packet to be sent.
    nearly_quiet[1000] = 3;
    ASSERT_TRUE(encoder->push(nearly_quiet, sequence, sent.sender()));
    EXPECT_EQ(sent.count(), 5u);

    const auto datagrams = decoded(sent.all());
    expect_numbered_from_zero(datagrams);
    // One decoder takes the packets in their order because Opus carries state from one packet to
    // the next.
    auto decoder = audio::OpusDecoder::create(2).value();
    for (const auto& datagram : datagrams) {
        EXPECT_LE(datagram.packet.size(), 1000u);
        EXPECT_TRUE(decoder.decode_packet(std::span<const std::uint8_t>(datagram.packet)));
    }
}

// 40 ms of tone make two packets. The first takes 65535, the last 16-bit value, and the second
// starts again at 0.
TEST(SoundCaptureHostSoundEncoder, SequenceNumbersWrap) {
    auto encoder = HostSoundEncoder::create(96000).value();
    SentDatagrams sent;
    std::uint16_t sequence = 65535;
    ASSERT_TRUE(encoder.push(test::stereo_tone(440, 40), sequence, sent.sender()));
    const auto datagrams = decoded(sent.all());
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].sequence, 65535);
    EXPECT_EQ(datagrams[1].sequence, 0);
}

// applied_bitrate gives the rate last asked for, while the encoder's own bitrate is the one in
// effect. The two agree until a request goes past what the encoder takes.
TEST(SoundCaptureHostSoundEncoder, FollowsTheStoredBitrate) {
    auto encoder = HostSoundEncoder::create(96000).value();
    EXPECT_EQ(encoder.encoder().bitrate().value(), 96000);
    encoder.follow_bitrate(32000);
    EXPECT_EQ(encoder.applied_bitrate(), 32000u);
    EXPECT_EQ(encoder.encoder().bitrate().value(), 32000);
    encoder.follow_bitrate(96000);
    EXPECT_EQ(encoder.encoder().bitrate().value(), 96000);
    // Beyond what the encoder takes: clamped there, and remembered as asked.
    encoder.follow_bitrate(4'000'000'000u);
    EXPECT_EQ(encoder.applied_bitrate(), 4'000'000'000u);
    EXPECT_EQ(encoder.encoder().bitrate().value(), 256000);
}

class SoundCaptureTest : public test::PulseTest {
protected:
    // Plays a tone into the sink, again and again, until `count` datagrams have been sent.
    void play_until(const std::string& sink, SentDatagrams& sent, std::size_t count) {
        // 300 ms are 15 packets' worth, and the count is looked at again only after a whole tone
        // has been played. More than `count` datagrams may therefore have been sent on return.
        const auto tone = test::stereo_tone(440, 300);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (sent.count() < count) {
            // A failed assertion leaves just this helper; the test that called it carries on after
            // the call.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no sound came from " << sink;
            std::string why;
            ASSERT_TRUE(pulse_->play(sink, tone, why)) << why;
        }
    }
    void play_silence(const std::string& sink, std::size_t milliseconds) {
        std::string why;
        // 48 frames a millisecond, so 1000 ms are 48000 frames or 50 packets.
        ASSERT_TRUE(pulse_->play(sink, stereo_frames(48 * milliseconds, 0), why)) << why;
    }

    // Picks out the line logged when a device is opened, so the number of lines tells how often
    // the capture opened one.
    static std::vector<std::string> capture_lines(const test::LogCapture& log) {
        std::vector<std::string> lines;
        for (const auto& line : log.targeted_lines()) {
            if (line.find("sound: capturing what plays on") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(SoundCaptureTest, AToneBecomesNumberedDatagramsAndSilenceTakesNoNumbers) {
    test::LogCapture log;
    SentDatagrams sent;
    auto capture = start_sound_capture(std::nullopt, 96000, sent.sender());
    ASSERT_TRUE(capture.running());
    play_until("Speakers", sent, 10);
    // A second of silence: the tone's last frames may still come, but no silent frame does.
    const auto after_tone = sent.count();
    play_silence("Speakers", 1000);
    const auto after_silence = sent.count();
    // The silent second is 50 packets long. Had silence been sent, the count would have grown by
    // far more than the 2 allowed for the end of the tone.
    EXPECT_LE(after_silence - after_tone, 2u);
    play_until("Speakers", sent, after_silence + 10);
    // The running capture is replaced before the datagrams are read, so the list being checked is
    // complete.
    capture = SoundCapture();

    const auto datagrams = decoded(sent.all());
    expect_numbered_from_zero(datagrams);
    auto decoder = audio::OpusDecoder::create(2).value();
    double energy = 0;
    for (const auto& datagram : datagrams) {
        const auto frame = decoder.decode_packet(std::span<const std::uint8_t>(datagram.packet)).value();
        for (const auto v : frame) energy += static_cast<double>(v) * v;
    }
    // Mostly the tone (mean square 32 million), partly its edges.
    EXPECT_GT(energy / (datagrams.size() * 1920.0), 8e6);
    EXPECT_EQ(capture_lines(log), std::vector<std::string>{"INFO corvane::sound: sound: capturing what plays on Speakers"});
}

TEST_F(SoundCaptureTest, TheDataSaverLowersTheBitrateWhileItRuns) {
    SentDatagrams sent;
    auto capture = start_sound_capture(std::nullopt, 96000, sent.sender());
    play_until("Speakers", sent, 20);
    capture.set_bitrate(32000);
    play_silence("Speakers", 200);  // the tone's last frames still go out at the old rate
    // Marks where the low rate begins. Silence takes no numbers and no datagrams, so this count is
    // also the index of the first packet of the next tone.
    const auto switched = sent.count();
    play_until("Speakers", sent, switched + 20);
    capture = SoundCapture();
    const auto datagrams = decoded(sent.all());
    const auto mean_size = [&](std::size_t from, std::size_t to) {
        double bytes = 0;
        for (std::size_t i = from; i < to; ++i) bytes += static_cast<double>(datagrams[i].packet.size());
        return bytes / static_cast<double>(to - from);
    };
    // 96000 bit/s is 240 bytes a frame, 32000 is 80.
    EXPECT_GT(mean_size(2, 18), 150);
    EXPECT_LT(mean_size(switched + 2, switched + 18), 120);
}

TEST_F(SoundCaptureTest, AChangeOfTheDefaultDeviceIsFollowed) {
    add_sink("Other", "Other");
    test::LogCapture log;
    SentDatagrams sent;
    SoundCaptureTimes times;
    // A short check interval lets the capture notice the new default soon, well within the time
    // limit of play_until.
    times.default_check = 100ms;
    auto capture = start_sound_capture(std::nullopt, 96000, sent.sender(), times);
    play_until("Speakers", sent, 5);
    set_default_sink("Other");
    // Sound on the new default comes out once the capture has followed it.
    play_until("Other", sent, sent.count() + 10);
    capture = SoundCapture();

    // The numbers run on across the change of device: the second one does not start again from 0.
    expect_numbered_from_zero(decoded(sent.all()));
    EXPECT_EQ(capture_lines(log), (std::vector<std::string>{"INFO corvane::sound: sound: capturing what plays on Speakers",
                                                            "INFO corvane::sound: sound: capturing what plays on Other"}));
}

TEST_F(SoundCaptureTest, ANamedDeviceIsKeptWhateverTheDefaultAndOpenedAgainAfterItWentAway) {
    add_sink("Other", "Other");
    add_sink("Third", "Third");
    test::LogCapture log;
    SentDatagrams sent;
    SoundCaptureTimes times;
    times.default_check = 20ms;
    times.retry = 50ms;
    // The name is trimmed and matched without regard to case, so " OTHER " finds Other.
    auto capture = start_sound_capture(" OTHER ", 96000, sent.sender(), times);
    play_until("Other", sent, 5);
    // Many default checks' worth of sound later, the capture is still on Other.
    set_default_sink("Third");
    // 15 packets are 300 ms of sound, time for about fifteen default checks at 20 ms. The single
    // opening line shows that none of them moved the capture.
    play_until("Other", sent, sent.count() + 15);
    EXPECT_EQ(capture_lines(log).size(), 1u);

    remove_sink("Other");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto warned = [&] {
        for (const auto& line : log.targeted_lines()) {
            if (line.starts_with("WARN corvane::sound: sound: cannot capture what the computer plays: ")) return true;
        }
        return false;
    };
    // The sink comes back only after the warning is in the log. Added sooner, it might return
    // before the capture had noticed the loss, and reopening would go untested.
    while (!warned()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no warning";
        std::this_thread::sleep_for(10ms);
    }
    const auto before = sent.count();
    add_sink("Other", "Other");
    play_until("Other", sent, before + 5);
    capture = SoundCapture();

    expect_numbered_from_zero(decoded(sent.all()));
    std::vector<std::string> warnings;
    for (const auto& line : log.targeted_lines()) {
        if (line.starts_with("WARN")) warnings.push_back(line);
    }
    // Failed attempts in a row give one warning between them, not one for every retry. The two
    // opening lines are the first start and the return of the device.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(capture_lines(log).size(), 2u);
}

}  // namespace
}  // namespace corvane::host
