// The Linux sound layer against a PulseAudio server of the test's own, with null sinks.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/platform/audio_devices.hpp"
#include "support/pulse.hpp"

namespace corvane::platform {
namespace {

using AudioDevicesTest = test::PulseTest;

TEST_F(AudioDevicesTest, ListsSinksInOrderWithTheirDescriptionsAndTheDefault) {
    add_sink("CABLE_Input", "CABLE Input");
    auto devices = connect_audio_devices();
    ASSERT_TRUE(devices) << devices.error().chain_text();
    const auto list = (*devices)->playback_devices();
    ASSERT_TRUE(list) << list.error().chain_text();
    const std::vector<PlaybackDevice> expected{{"Speakers", "Speakers"}, {"CABLE_Input", "CABLE Input"}};
    EXPECT_EQ(*list, expected);
    EXPECT_EQ((*devices)->default_playback_device().value(), (PlaybackDevice{"Speakers", "Speakers"}));

    set_default_sink("CABLE_Input");
    EXPECT_EQ((*devices)->default_playback_device().value(), (PlaybackDevice{"CABLE_Input", "CABLE Input"}));
}

TEST_F(AudioDevicesTest, AnAnswerAfterTheWaitGaveUpReachesNoLaterQuestion) {
    auto devices = connect_audio_devices();
    ASSERT_TRUE(devices) << devices.error().chain_text();
    // The same call twice from one place, so both wait in the same stack frame: the server stalls
    // past the first wait's time limit, answers once it is back, and only then is the second sink
    // added. An answer that still reached the first question's storage would land in the
    // second's and end it with the stale list.
    std::vector<Result<std::vector<PlaybackDevice>>> lists;
    for (int round = 0; round < 2; ++round) {
        if (round == 0) pulse_->pause();
        lists.push_back((*devices)->playback_devices());
        if (round == 0) {
            pulse_->resume();
            add_sink("Second", "Second");
        }
    }
    ASSERT_FALSE(lists[0]);
    EXPECT_EQ(lists[0].error().message(), "could not list the sinks");
    ASSERT_TRUE(lists[1]) << lists[1].error().chain_text();
    const std::vector<PlaybackDevice> expected{{"Speakers", "Speakers"}, {"Second", "Second"}};
    EXPECT_EQ(*lists[1], expected);
    // The connection goes on answering.
    EXPECT_EQ((*devices)->default_playback_device().value(), (PlaybackDevice{"Speakers", "Speakers"}));
}

TEST_F(AudioDevicesTest, LoopbackRecordsWhatTheSinkPlays) {
    auto devices = connect_audio_devices().value();
    auto capture = devices->open_loopback({"Speakers", "Speakers"});
    ASSERT_TRUE(capture) << capture.error().chain_text();
    const auto tone = test::stereo_tone(440, 300);
    std::string why;
    std::thread player([&] { pulse_->play("Speakers", tone, why); });
    // Collect until the tone's loudest values have come; the null sink plays in real time.
    std::vector<std::int16_t> heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t loud = 0;
    while (loud < 48 * 200 && std::chrono::steady_clock::now() < deadline) {
        auto batch = (*capture)->next_batch();
        ASSERT_TRUE(batch) << batch.error().chain_text();
        if (!*batch) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ASSERT_EQ((*batch)->size() % 2, 0u);
        for (std::size_t i = 0; i < (*batch)->size(); i += 2) {
            if (std::abs((**batch)[i]) > 1000) ++loud;
        }
    }
    player.join();
    EXPECT_GE(loud, 48u * 200);
    (*capture)->stop();
}

TEST_F(AudioDevicesTest, PlaybackIsHeardUnchangedOnTheMonitor) {
    add_sink("Other", "Other");
    auto devices = connect_audio_devices().value();
    // Kept 40 ms ahead, a machine busy enough to starve this thread for longer makes the sound
    // daemon play a gap: such a run is tried again, while a fault fails every try.
    std::string why;
    bool heard_whole = false;
    for (int attempt = 0; attempt < 3 && !heard_whole; ++attempt) {
        auto stream = devices->open_playback({"Other", "Other"});
        ASSERT_TRUE(stream) << stream.error().chain_text();
        EXPECT_EQ((*stream)->buffer_frames(), 4800u);
        EXPECT_EQ((*stream)->padding_frames().value(), 0u);

        test::PulseRecorder recorder(*pulse_, "Other.monitor", 48 * 1000);
        ASSERT_TRUE(recorder.started());
        const auto tone = test::stereo_sweep(300, 900, 200);
        std::size_t written = 0;
        // Kept at most 40 ms ahead, as the microphone's playback does, with silence after the tone.
        while (!recorder.finished()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto padding = (*stream)->padding_frames();
            ASSERT_TRUE(padding) << padding.error().chain_text();
            const std::size_t room = *padding < 1920 ? 1920 - *padding : 0;
            std::vector<std::int16_t> values(room * 2);
            for (std::size_t i = 0; i < values.size(); ++i) {
                values[i] = written + i < tone.size() ? tone[written + i] : 0;
            }
            ASSERT_TRUE((*stream)->write(values));
            written += values.size();
        }
        why.clear();
        const auto heard = recorder.take(why);
        ASSERT_EQ(heard.size(), 48u * 1000 * 2) << why;
        heard_whole = test::heard_in(heard, tone, why);
        (*stream)->stop();
    }
    EXPECT_TRUE(heard_whole) << why;
}

TEST_F(AudioDevicesTest, RecordingTakesTheDefaultSourceInWholeFrames) {
    add_sink("Line", "Line");
    set_default_source("Line.monitor");
    auto devices = connect_audio_devices().value();
    const auto device = devices->default_capture_device();
    ASSERT_TRUE(device) << device.error().chain_text();
    EXPECT_EQ(device->id, "Line.monitor");
    EXPECT_EQ(device->name, "Monitor of Line");
    auto capture = devices->open_capture(*device);
    ASSERT_TRUE(capture) << capture.error().chain_text();
    const auto sweep = test::stereo_sweep(300, 900, 300);
    std::string why;
    std::thread player([&] { pulse_->play("Line", sweep, why); });
    std::vector<std::int16_t> heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.size() < sweep.size() + 48 * 2 * 200 && std::chrono::steady_clock::now() < deadline) {
        auto packet = (*capture)->next_packet();
        ASSERT_TRUE(packet) << packet.error().chain_text();
        if (!*packet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if ((*packet)->silent) {
            EXPECT_TRUE((*packet)->values.empty());
            heard.resize(heard.size() + std::size_t{(*packet)->frames} * 2, 0);
        } else {
            ASSERT_EQ((*packet)->values.size(), std::size_t{(*packet)->frames} * 2);
            heard.insert(heard.end(), (*packet)->values.begin(), (*packet)->values.end());
        }
    }
    player.join();
    EXPECT_TRUE(test::heard_in(heard, sweep, why)) << why;
    (*capture)->stop();
}

TEST_F(AudioDevicesTest, AStreamFailsWhenItsSinkGoes) {
    add_sink("Gone", "Gone");
    auto devices = connect_audio_devices().value();
    auto capture = devices->open_loopback({"Gone", "Gone"}).value();
    auto stream = devices->open_playback({"Gone", "Gone"}).value();
    remove_sink("Gone");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool capture_failed = false;
    bool playback_failed = false;
    while (!(capture_failed && playback_failed) && std::chrono::steady_clock::now() < deadline) {
        capture_failed = capture_failed || !capture->next_batch();
        playback_failed = playback_failed || !stream->padding_frames();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(capture_failed);
    EXPECT_TRUE(playback_failed);
    EXPECT_FALSE(devices->open_loopback({"Gone", "Gone"}));
}

}  // namespace
}  // namespace corvane::platform
