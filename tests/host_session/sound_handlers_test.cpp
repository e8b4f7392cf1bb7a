// The client's sound, microphone and controller switches on the program's own PulseAudio server:
// what each starts and stops, the echo guard, and a sound thread that could not start.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "session/session_handlers.hpp"
#include "session_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/pulse.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using testing::SessionWorld;

// Drives the sound, microphone and controller handlers against a PulseAudio server run for the
// test. The fixture wraps the real capture start so that it first logs the device and bitrate,
// then runs with the short intervals given here. Tests set options or services first, because the
// first call to session() makes the record from them; they then call a handler and check three
// things: the session's state under its mutex, the world's event log, and the captured log lines.
// Lines from the capture thread arrive in their own time and are polled for.
SoundCaptureTimes quick_times() {
    return SoundCaptureTimes{.poll = 10ms, .default_check = 100ms, .retry = 50ms};
}

// Whether a line shows up among the captured logs within a few seconds.
bool logged_soon(const test::LogCapture& logs, std::string_view line) {
    // The capture thread writes its lines whenever it gets to them, so this polls every 10 ms,
    // returns as soon as the line is there, and gives up after 10 seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (logs.has(line)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class SoundHandlers : public test::PulseTest {
protected:
    void SetUp() override {
        PulseTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop by
        // itself before it prepares anything.
        if (IsSkipped()) return;
        world.services.start_sound_capture = [this](std::optional<std::string> device, std::uint32_t bitrate,
                                                    DatagramSender send) {
            // Logged before the real start, so a test can count starts and see the chosen device
            // and bitrate whether or not sound is then captured.
            world.log->add(fmt::format("sound capture {} at {}", device.value_or("(default)"), bitrate));
            return start_sound_capture(std::move(device), bitrate, std::move(send), quick_times());
        };
    }

    HostSession& session() {
        // Made on first use, so that a test can still change world.options and world.services
        // beforehand. Changes after the first call are not what the record was made with.
        if (!made) {
            made.emplace(world.record(runtime));
            // Drops the events of making the record, so that a later take() shows what the
            // handlers did.
            world.log->take();
        }
        return *made->session;
    }
    bool sound_on() {
        // The state is shared with other threads of the session, so it is read under the mutex.
        // The lock ends with the function, leaving callers free to call a handler next.
        const std::lock_guard lock(session().mutex);
        return session().state.sound_capture.has_value();
    }
    bool microphone_on() {
        const std::lock_guard lock(session().mutex);
        return session().state.microphone_playback.has_value();
    }

    // The order matters at the end of a test: the record is destroyed first, then the world, and
    // the runtime it was made on last.
    Runtime runtime{{.name = "test-sound", .workers = 1}};
    SessionWorld world;
    std::optional<NewHostSession> made;
};

TEST_F(SoundHandlers, TheSoundStartsOnceAndStopsOnce) {
    test::LogCapture logs;
    handle_audio(session(), true);
    handle_audio(session(), true);
    EXPECT_TRUE(sound_on());
    handle_audio(session(), false);
    handle_audio(session(), false);
    EXPECT_FALSE(sound_on());
    // Two requests to turn the sound on led to one start. The second must leave the running
    // capture alone rather than replace it.
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"sound capture (default) at 96000"}));
    std::vector<std::string> session_lines;
    // The capture thread logs under "sound:" at moments the test does not control. Keeping just
    // the "session:" lines makes the exact comparison repeatable.
    for (const auto& line : logs.lines()) {
        if (line.find("session:") != std::string::npos) session_lines.push_back(line);
    }
    EXPECT_EQ(session_lines, (std::vector<std::string>{"INFO session: the computer's sound on",
                                                       "INFO session: the computer's sound off"}));
}

TEST_F(SoundHandlers, UnderTheDataSaverTheSoundStartsAt32000) {
    {
        // Set straight in the state, not through the data saver's handler: what counts here is
        // that handle_audio reads the flag when it picks the bitrate, 32000 in place of 96000.
        const std::lock_guard lock(session().mutex);
        session().state.data_saver = true;
    }
    handle_audio(session(), true);
    EXPECT_EQ(world.log->take(), (std::vector<std::string>{"sound capture (default) at 32000"}));
}

TEST_F(SoundHandlers, NoAudioIgnoresTheSwitchWithoutAWord) {
    world.options.audio = false;
    // Makes the record before the log capture begins, so that anything logged while making it
    // cannot upset the check for no lines at all.
    session();
    test::LogCapture logs;
    handle_audio(session(), true);
    EXPECT_FALSE(sound_on());
    EXPECT_TRUE(world.log->take().empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SoundHandlers, ASoundThreadThatCouldNotStartIsNotCountedOn) {
    auto real = world.services.start_sound_capture;
    auto threads = std::make_shared<std::atomic<bool>>(false);
    world.services.start_sound_capture = [real, threads](std::optional<std::string> device, std::uint32_t bitrate,
                                                         DatagramSender send) {
        // An empty SoundCapture is how a failed start shows itself. The handler must notice it and
        // store nothing; a stored one would make the next request look like a repeat and be
        // ignored.
        if (!threads->load()) return SoundCapture{};  // as when the system gives no thread
        return real(std::move(device), bitrate, std::move(send));
    };
    test::LogCapture logs;
    handle_audio(session(), true);
    EXPECT_FALSE(sound_on());
    EXPECT_TRUE(logs.has("WARN session: the computer's sound cannot be sent: its thread did not start"));
    EXPECT_FALSE(logs.has("INFO session: the computer's sound on"));

    // The next `audio` true is not ignored: it starts the thread.
    threads->store(true);
    handle_audio(session(), true);
    EXPECT_TRUE(sound_on());
    EXPECT_TRUE(logs.has("INFO session: the computer's sound on"));
}

TEST_F(SoundHandlers, AMissingDeviceIsCapturedOnceItAppears) {
    world.options.audio_device = "Later Speakers";
    test::LogCapture logs;
    handle_audio(session(), true);
    // The capture counts as on although its device is missing: its thread keeps running and looks
    // again, every 50 ms with these times.
    EXPECT_TRUE(sound_on());
    // Waiting for the warning proves that the first search failed. If the device were added
    // earlier, the thread might find it at once and never warn.
    ASSERT_TRUE(logged_soon(logs, "WARN sound: cannot capture what the computer plays: no playback device with later "
                                  "speakers in its name (see `corvane sound-devices`)"))
        << ::testing::PrintToString(logs.lines());
    add_sink("later", "Later Speakers");
    EXPECT_TRUE(logged_soon(logs, "INFO sound: capturing what plays on Later Speakers"));
    handle_audio(session(), false);
    EXPECT_FALSE(sound_on());
}

TEST_F(SoundHandlers, TheMicrophoneIsNotPlayedIntoTheDeviceWhoseSoundIsSent) {
    world.options.mic_device = "Speakers";
    test::LogCapture logs;
    // Refused although handle_audio was never called: the guard already applies while the
    // session's sound is merely allowed by the options.
    handle_mic(session(), true);
    EXPECT_FALSE(microphone_on());
    EXPECT_TRUE(logs.has(
        "WARN session: the microphone is not played: Speakers is the device whose sound is sent to the client, so it "
        "would hear itself. Give --mic-device another one"));
}

TEST_F(SoundHandlers, WithoutTheComputersSoundTheSameDevicePlaysTheMicrophone) {
    world.options.mic_device = "Speakers";
    // With the sound option off, nothing played on Speakers is sent back to the client, so the
    // same device is now accepted.
    world.options.audio = false;
    test::LogCapture logs;
    handle_mic(session(), true);
    handle_mic(session(), true);
    EXPECT_TRUE(microphone_on());
    handle_mic(session(), false);
    handle_mic(session(), false);
    EXPECT_FALSE(microphone_on());
    std::vector<std::string> session_lines;
    for (const auto& line : logs.lines()) {
        if (line.find("session:") != std::string::npos) session_lines.push_back(line);
    }
    EXPECT_EQ(session_lines, (std::vector<std::string>{"INFO session: the client's microphone on",
                                                       "INFO session: the client's microphone off"}));
}

TEST_F(SoundHandlers, AMicrophoneDeviceThatIsNotThereIsReported) {
    world.options.mic_device = "Nowhere";
    test::LogCapture logs;
    handle_mic(session(), true);
    EXPECT_FALSE(microphone_on());
    EXPECT_TRUE(logs.has("WARN session: the client's microphone cannot be played: no playback device with nowhere in "
                         "its name (see `corvane sound-devices`)"))
        << ::testing::PrintToString(logs.lines());
}

TEST_F(SoundHandlers, NoMicOrNoDeviceIgnoresTheSwitchWithoutAWord) {
    struct Case {
        bool mic;
        std::optional<std::string> device;
    };
    // Without --mic-device the cable's input is the device, and this server has none.
    for (const Case& c : {Case{false, "Speakers"}, Case{true, std::nullopt}}) {
        // Each case gets its own runtime, world and record, hiding the fixture's, so the options
        // of one case cannot reach the next.
        Runtime runtime{{.name = "test-sound", .workers = 1}};
        SessionWorld world;
        world.options.mic = c.mic;
        world.options.mic_device = c.device;
        NewHostSession made = world.record(runtime);
        test::LogCapture logs;
        handle_mic(*made.session, true);
        EXPECT_TRUE(logs.lines().empty());
        const std::lock_guard lock(made.session->mutex);
        EXPECT_FALSE(made.session->state.microphone_playback);
    }
}

TEST_F(SoundHandlers, ControllersReachThePadsOnlyWhenTheHelloOpenedThem) {
    test::LogCapture logs;
    const protocol::GamepadChange change{.id = 0, .connected = true, .name = "Pad"};
    handle_gamepad_change(session(), change);
    EXPECT_TRUE(logs.has("INFO session: a controller from a client that was not offered controllers; ignored"));
    {
        // The controllers have a mutex of their own, apart from the session's. Filling the value
        // under it does by hand what a hello that offers controllers would have done.
        const std::lock_guard lock(session().pads.mutex);
        session().pads.value = world.services.open_gamepad_bus(InputMode::Inject);
    }
    handle_gamepad_change(session(), change);
    // The same change that was ignored above now reaches the pads, so the presence of the opened
    // bus is what decides.
    EXPECT_TRUE(world.log->contains("pads change"));
}

}  // namespace
}  // namespace corvane::host
