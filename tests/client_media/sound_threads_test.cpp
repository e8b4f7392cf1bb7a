// The speaker and microphone threads: their rules against a scripted sound system (what the
// device holds, which device is the default, what fails), and their sound against a PulseAudio
// server of the test's own, through null sinks and their monitors.
#include "media/sound_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>

#include "corvane/base/thread_name.hpp"
#include "support/log_capture.hpp"
#include "support/pulse.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using platform::CapturedPacket;

// ---- a scripted sound system ----

// What the scripted devices do and what was done with them, shared by the test and the threads.
struct SoundScript {
    // Guards what the test changes while a thread runs, and the journal. buffer_frames is read
    // without it, so set that one before the thread starts.
    std::mutex mutex;
    // Only note signals it. Changing another field wakes no waiter by itself; a waiting test looks
    // again at the next journal line.
    std::condition_variable changed;
    // Devices: failures when set.
    std::optional<std::string> connect_failure;
    // Makes opening a playback stream fail although the connection worked. Such a try leaves
    // "connect" in the journal but no "open" line.
    std::optional<std::string> open_failure;
    std::string default_playback = "Speakers";
    // Empty means that the system has no source at all, and asking for the default one then fails.
    std::optional<std::string> default_capture = "Microphone";
    // The playback stream.
    std::uint32_t buffer_frames = 4800;
    // What the device reports as still unplayed. Writes do not add to it, so each step sees the
    // same level until the test changes it.
    std::uint32_t queued = 0;
    // The capture stream's packets, taken in order.
    std::deque<CapturedPacket> packets;
    // The journal: "open X", "write N", "stop X", "connect" in order.
    std::vector<std::string> journal;
    // Set after this many padding reads (0: never), to end a body the test runs itself.
    std::atomic<bool>* stop_after_reads_flag = nullptr;
    // Counts down only while the flag above is set. The read that brings it to zero raises the
    // flag and still returns its value, so the body finishes that step.
    int reads_left = 0;
    // A playback stream's stop waits for a connect after the first `connects_before`, to show
    // which comes first.
    bool stop_waits_for_connect = false;
    // The number of connects already in the journal when the test arms the wait; one more than
    // this ends it.
    std::ptrdiff_t connects_before = 0;
    bool connect_seen_before_stop = false;

    // Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold it
    // already.
    void note(std::string line) {
        const std::lock_guard lock(mutex);
        journal.push_back(std::move(line));
        changed.notify_all();
    }
    // Waits (at most 10 s) until `done` holds.
    bool wait(const std::function<bool()>& done) {
        // The condition runs with the mutex held. It may read the journal directly but must not
        // call count or note, which would lock again and hang. A false result means the ten
        // seconds ran out.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
    std::size_t count(std::string_view line) {
        const std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(journal, line));
    }
};

class ScriptedPlayback final : public platform::PlaybackStream {
public:
    ScriptedPlayback(std::shared_ptr<SoundScript> script, std::string id) : script_(std::move(script)), id_(std::move(id)) {}
    std::uint32_t buffer_frames() const override { return script_->buffer_frames; }
    Result<std::uint32_t> padding_frames() override {
        const std::lock_guard lock(script_->mutex);
        if (script_->stop_after_reads_flag && --script_->reads_left == 0) script_->stop_after_reads_flag->store(true);
        return script_->queued;
    }
    Status write(std::span<const std::int16_t> values) override {
        // Counts single values, not frames: a stereo frame is two, so 420 frames are noted as
        // "write 840".
        script_->note("write " + std::to_string(values.size()));
        return {};
    }
    void stop() override {
        if (script_->stop_waits_for_connect) {
            std::unique_lock lock(script_->mutex);
            // Waiting releases the mutex, which lets the other thread note its connect meanwhile.
            // If none comes within 5 s the result is false and the stop goes on, so a wrong order
            // fails the test instead of hanging it.
            script_->connect_seen_before_stop = script_->changed.wait_for(lock, 5s, [&] {
                return std::ranges::count(script_->journal, "connect") > script_->connects_before;
            });
        }
        // Noted after the wait's lock has gone out of scope, because note locks the mutex again.
        // The line therefore follows the connect it waited for.
        script_->note("stop " + id_);
    }

private:
    std::shared_ptr<SoundScript> script_;
    std::string id_;
};

class ScriptedCapture final : public platform::CaptureStream {
public:
    explicit ScriptedCapture(std::shared_ptr<SoundScript> script) : script_(std::move(script)) {}
    Result<std::optional<CapturedPacket>> next_packet() override {
        const std::lock_guard lock(script_->mutex);
        // An empty queue is no error: the stream just has nothing yet, and the thread may ask
        // again.
        if (script_->packets.empty()) return std::nullopt;
        CapturedPacket packet = std::move(script_->packets.front());
        script_->packets.pop_front();
        return packet;
    }
    void stop() override { script_->note("stop capture"); }

private:
    std::shared_ptr<SoundScript> script_;
};

class ScriptedDevices final : public platform::AudioDevices {
public:
    explicit ScriptedDevices(std::shared_ptr<SoundScript> script) : script_(std::move(script)) {}
    Result<std::vector<platform::PlaybackDevice>> playback_devices() override { return fail("not scripted"); }
    Result<platform::PlaybackDevice> default_playback_device() override {
        const std::lock_guard lock(script_->mutex);
        // The name serves as the id as well, so the journal lines can be written from the device's
        // name.
        return platform::PlaybackDevice{script_->default_playback, script_->default_playback};
    }
    Result<std::unique_ptr<platform::LoopbackCapture>> open_loopback(const platform::PlaybackDevice&) override {
        return fail("not scripted");
    }
    Result<std::unique_ptr<platform::PlaybackStream>> open_playback(const platform::PlaybackDevice& device) override {
        {
            // The lock lives in its own block so that it is released before note takes it.
            const std::lock_guard lock(script_->mutex);
            if (script_->open_failure) return fail(*script_->open_failure);
        }
        script_->note("open " + device.id);
        return std::make_unique<ScriptedPlayback>(script_, device.id);
    }
    Result<platform::CaptureDevice> default_capture_device() override {
        const std::lock_guard lock(script_->mutex);
        if (!script_->default_capture) return fail("no source");
        return platform::CaptureDevice{*script_->default_capture, *script_->default_capture};
    }
    Result<std::unique_ptr<platform::CaptureStream>> open_capture(const platform::CaptureDevice& device) override {
        // The capture stream shares one packet queue through the script, so packets left over
        // would go to the next stream opened.
        script_->note("open " + device.id);
        return std::make_unique<ScriptedCapture>(script_);
    }

private:
    std::shared_ptr<SoundScript> script_;
};

// The short times let retries and device checks happen within milliseconds. The lambda keeps its
// own shared_ptr, so the script outlives the test's copy for as long as a thread can still
// connect.
SoundSystem scripted(const std::shared_ptr<SoundScript>& script,
                     SoundTimes times = {.step = 1ms, .retry = 5ms, .device_check = 20ms}) {
    return SoundSystem{.connect = [script]() -> Result<std::unique_ptr<platform::AudioDevices>> {
                           // Noted before the failure is looked at, so a refused connection counts
                           // as a try too. The tests use the number of connects to measure how far
                           // the thread has come.
                           script->note("connect");
                           const std::lock_guard lock(script->mutex);
                           if (script->connect_failure) return fail(*script->connect_failure);
                           return std::make_unique<ScriptedDevices>(script);
                       },
                       .times = times};
}

std::size_t count_lines(const test::LogCapture& log, std::string_view line) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::ranges::count(lines, std::string(line)));
}

// ---- the rules ----

TEST(SoundThreads, TheSpeakerKeepsAtMost1920FramesQueued) {
    struct Case {
        std::uint32_t buffer;
        std::uint32_t queued;
        std::uint32_t written;
    };
    // The target is the smaller of 1920 frames and the buffer, less what is queued: 1920 - 1500 =
    // 420, and 1000 - 500 = 500. With more queued than the target, such as 1200 of 1000, the
    // result must be 0 and not a wrapped unsigned number.
    const Case cases[] = {
        {4800, 1500, 420}, {4800, 1920, 0}, {4800, 2500, 0}, {4800, 0, 1920}, {1000, 500, 500}, {1000, 1200, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frames_to_write(c.buffer, c.queued), c.written) << c.queued << " queued of " << c.buffer;
    }
}

TEST(SoundThreads, TheMicrophoneIsMixedDownTowardZero) {
    struct Case {
        const char* what;
        CapturedPacket packet;
        std::vector<std::int16_t> mono;
    };
    // Left and right are added and halved, dropping the fraction. -32768 and -32767 give -65535,
    // whose half is cut to -32767; 1 and -2 give 0, where a right shift would give -1. The sums do
    // not fit in 16 bits, so they need a wider type.
    const Case cases[] = {
        {"loudest alike", {.frames = 1, .values = {32767, 32767}}, {32767}},
        {"quietest", {.frames = 1, .values = {-32768, -32767}}, {-32767}},
        {"a half rounds toward zero", {.frames = 2, .values = {1, -2, -1, 2}}, {0, 0}},
        {"a silent packet is its length in zeros", {.frames = 3, .silent = true}, {0, 0, 0}},
        {"a packet without data too", {.frames = 2}, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(downmix_to_mono(c.packet), c.mono) << c.what;
}

// ---- the thread bodies against a scripted sound system ----

TEST(SoundThreads, WithAFullerDeviceEachStepWritesOnlyUpTo1920Frames) {
    auto script = std::make_shared<SoundScript>();
    std::atomic<bool> stop{false};
    // The body runs on the test's own thread here, so the script can be set up without the lock.
    script->queued = 1500;
    script->stop_after_reads_flag = &stop;
    script->reads_left = 2;
    std::vector<std::size_t> asked;
    play_host_sound(stop, "cannot play the host's sound", [&](std::span<std::int16_t> buffer) {
        asked.push_back(buffer.size());
        return std::size_t{0};
    }, scripted(script));
    // 420 free frames are 840 values. The second read raises the stop flag, but its step still
    // fills and writes, which makes two of each.
    EXPECT_EQ(asked, (std::vector<std::size_t>{840, 840}));
    // The whole piece is written although the fill reported no host sound in it, so the device
    // keeps being fed.
    EXPECT_EQ(script->count("write 840"), 2u);

    script->queued = 1920;
    script->reads_left = 3;
    stop = false;
    asked.clear();
    play_host_sound(stop, "cannot play the host's sound", [&](std::span<std::int16_t> buffer) {
        asked.push_back(buffer.size());
        return std::size_t{0};
    }, scripted(script));
    // With 1920 frames queued there is no room, and the fill is not even called: asking for sound
    // that cannot be written would lose it.
    EXPECT_TRUE(asked.empty());
}

TEST(SoundThreads, AFailureIsReportedOnceAndTriedAgainUntilItGoes) {
    test::LogCapture log;
    auto script = std::make_shared<SoundScript>();
    script->open_failure = "refused";
    Speaker speaker;
    start_speaker(speaker, [](std::span<std::int16_t>) { return std::size_t{0}; }, scripted(script));
    // Each try connects anew, so by the fifth connect several opens have failed and a repeated
    // warning would have had time to appear.
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "connect") >= 5; }));
    {
        const std::lock_guard lock(script->mutex);
        script->open_failure.reset();
    }
    // The thread gets over the failure by itself, with no new start from the test.
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "open Speakers") >= 1; }));
    stop_speaker(speaker);
    // Counted after the thread has stopped, so no later line can change the number.
    EXPECT_EQ(count_lines(log, "WARN sound: cannot play the host's sound: the device would not open at 48 kHz stereo: refused"), 1u);
    EXPECT_EQ(count_lines(log, "INFO sound: playing the host's sound"), 1u);
    EXPECT_FALSE(speaker.playing());
}

// A speaker starts only when there is a device to play on, and says it sounds only while its
// device is open: what the window's sound button shows.
TEST(SoundThreads, TheSpeakerStartsWithADeviceAndSoundsWhileItIsOpen) {
    auto script = std::make_shared<SoundScript>();
    script->connect_failure = "no sound server";
    Speaker speaker;
    const auto refused = start_speaker(speaker, [](std::span<std::int16_t>) { return std::size_t{0}; }, scripted(script));
    ASSERT_FALSE(refused);
    // The start tries the connection itself and hands its failure to the caller; no thread is left
    // running afterwards.
    EXPECT_EQ(refused.error().chain_text(), "no default playback device: no sound server");
    EXPECT_FALSE(speaker.playing());

    {
        const std::lock_guard lock(script->mutex);
        script->connect_failure.reset();
        script->open_failure = "busy";
    }
    // This start succeeds although the device is busy: a default device exists, and opening it is
    // left to the thread.
    ASSERT_TRUE(start_speaker(speaker, [](std::span<std::int16_t>) { return std::size_t{0}; }, scripted(script)));
    // The refused start's connect is still in the journal, so the count is four rather than three
    // to be sure that an open has failed.
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "connect") >= 4; }));
    // playing tells that the thread runs, sounding that its device is open. They differ while the
    // thread is retrying.
    EXPECT_TRUE(speaker.playing());
    EXPECT_FALSE(speaker.sounding()) << "its device would not open";
    {
        const std::lock_guard lock(script->mutex);
        script->open_failure.reset();
    }
    // A write can come only after the stream was opened, so sounding has been set by then. The
    // journal is checked for being empty because back() needs an element.
    ASSERT_TRUE(script->wait([&] { return !script->journal.empty() && script->journal.back().starts_with("write"); }));
    EXPECT_TRUE(speaker.sounding());
    stop_speaker(speaker);
    EXPECT_FALSE(speaker.sounding());
}

TEST(SoundThreads, TheSpeakerMovesToANewDefaultDeviceAndMayReportAgainThere) {
    test::LogCapture log;
    auto script = std::make_shared<SoundScript>();
    Speaker speaker;
    start_speaker(speaker, [](std::span<std::int16_t>) { return std::size_t{0}; }, scripted(script));
    ASSERT_TRUE(script->wait([&] { return !script->journal.empty() && script->journal.back().starts_with("write"); }));
    {
        // Both fields change under one lock, so the thread cannot find the new device while it
        // would still open.
        const std::lock_guard lock(script->mutex);
        script->default_playback = "Headset";
        script->open_failure = "busy";
    }
    // Seeing the old stream stopped proves that the thread noticed the new default at its check;
    // until then it was still writing to the old one.
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "stop Speakers") == 1; }));
    {
        const std::lock_guard lock(script->mutex);
        script->default_playback = "Speakers";
    }
    // Reported at the new device; then back to the first, which fails too, and is reported
    // once more only after the next switch.
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "connect") >= 6; }));
    std::ptrdiff_t connects_at_switch = 0;
    {
        const std::lock_guard lock(script->mutex);
        script->default_playback = "Headset";
        // The count is taken under the same lock as the switch. A try notes its connect before it
        // reads the default, so a connect beyond this number belongs to a try that reads
        // "Headset".
        connects_at_switch = std::ranges::count(script->journal, "connect");
    }
    // The device comes free only once no try that read the old default is on its way: such a
    // try would open that device, for a moment, before moving.
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "connect") > connects_at_switch; }));
    {
        const std::lock_guard lock(script->mutex);
        script->open_failure.reset();
    }
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "open Headset") == 1; }));
    stop_speaker(speaker);
    EXPECT_EQ(count_lines(log, "WARN sound: cannot play the host's sound: the device would not open at 48 kHz stereo: busy"), 1u);
    // One line is for the first opening of Speakers and one for Headset. The return to Speakers
    // adds none, because opening failed the whole time it was the default again.
    EXPECT_EQ(count_lines(log, "INFO sound: playing the host's sound"), 2u);
}

TEST(SoundThreads, TheShareOfHostSoundIsLoggedEveryCheckWhileThereIsAny) {
    test::LogCapture log;
    auto script = std::make_shared<SoundScript>();
    std::atomic<bool> stop{false};
    // Atomic because the body's thread counts while the test reads it inside the wait.
    std::atomic<int> calls{0};
    std::thread body([&] {
        play_host_sound(stop, "cannot play the host's sound", [&](std::span<std::int16_t> buffer) {
            ++calls;
            // A quarter of each piece is reported as the host's sound, which is where the 25 % in
            // the log comes from.
            return buffer.size() / 4;
        }, scripted(script, {.step = 1ms, .retry = 5ms, .device_check = 30ms}));
    });
    // Sixty steps of at least 1 ms outlast the 30 ms check, so a report is due by then. The
    // counter does not wake the wait, but the "write" line of each step does.
    ASSERT_TRUE(script->wait([&] { return calls.load() > 60; }));
    stop = true;
    body.join();
    // The text speaks of two seconds whatever the check's length is; here the share covers about
    // 30 ms.
    EXPECT_GE(count_lines(log, "DEBUG sound: 25 % of the last two seconds was the host's sound"), 1u)
        << ::testing::PrintToString(log.lines());

    test::LogCapture quiet;
    stop = false;
    calls = 0;
    std::thread silent([&] {
        play_host_sound(stop, "cannot play the host's sound", [&](std::span<std::int16_t>) {
            ++calls;
            // No host sound at all: the checks come even sooner here, at 10 ms, so a report of 0 %
            // would have had several chances to show.
            return std::size_t{0};
        }, scripted(script, {.step = 1ms, .retry = 5ms, .device_check = 10ms}));
    });
    ASSERT_TRUE(script->wait([&] { return calls.load() > 60; }));
    stop = true;
    silent.join();
    for (const auto& line : quiet.lines()) EXPECT_EQ(line.find("% of the last two seconds"), std::string::npos) << line;
}

// The next speaker runs before the last one stops: the old stream's stop sees the new thread's
// connection come.
TEST(SoundThreads, StartingTheSpeakerAgainStartsTheNewThreadFirst) {
    auto script = std::make_shared<SoundScript>();
    Speaker speaker;
    start_speaker(speaker, [](std::span<std::int16_t>) { return std::size_t{0}; }, scripted(script));
    // The first stream has to be open before the restart, otherwise there would be no stop to
    // observe.
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "open Speakers") == 1; }));
    {
        const std::lock_guard lock(script->mutex);
        script->stop_waits_for_connect = true;
        script->connects_before = std::ranges::count(script->journal, "connect");
    }
    // Starting on a Speaker that already plays replaces its thread, and the call returns only
    // after the old one has stopped. That is why the next check needs no wait.
    start_speaker(speaker, [](std::span<std::int16_t>) { return std::size_t{0}; }, scripted(script));
    EXPECT_EQ(script->count("stop Speakers"), 1u);
    EXPECT_TRUE(script->connect_seen_before_stop);
    EXPECT_TRUE(speaker.playing());
    {
        const std::lock_guard lock(script->mutex);
        // Without this the last stop would sit out its 5 s, since no further connect follows.
        script->stop_waits_for_connect = false;
    }
    stop_speaker(speaker);
    EXPECT_FALSE(speaker.playing());
}

TEST(SoundThreads, TheMicrophoneHandsEachPacketToTheSinkAsMono) {
    auto script = std::make_shared<SoundScript>();
    // The packets are queued before the thread starts, so they arrive in this order: two stereo
    // frames, then three silent ones.
    script->packets = {{.frames = 2, .values = {32767, 32767, 1, -2}}, {.frames = 3, .silent = true}};
    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> blocks;
    std::string thread_name;
    auto recorder = start_microphone([&](std::span<const std::int16_t> samples) {
        const std::lock_guard lock(mutex);
        // The samples are copied because the span does not own them.
        blocks.emplace_back(samples.begin(), samples.end());
        thread_name = current_thread_name();
        // Noted after the block is stored, so once two notes are seen both blocks are in the list.
        script->note("block");
    }, scripted(script));
    ASSERT_TRUE(recorder) << recorder.error().chain_text();
    EXPECT_TRUE(recorder->running());
    ASSERT_TRUE(script->wait([&] { return std::ranges::count(script->journal, "block") == 2; }));
    { SoundThread stopping = std::move(*recorder); }
    // The SoundThread moved into the block above has ended the thread by now, so the results can
    // be read without the lock.
    EXPECT_EQ(script->count("stop capture"), 1u);
    // 32767 and 32767 give 32767, 1 and -2 give 0, and the silent packet becomes one zero for each
    // of its three frames.
    EXPECT_EQ(blocks, (std::vector<std::vector<std::int16_t>>{{32767, 0}, {0, 0, 0}}));
    EXPECT_EQ(thread_name, "corvane-microphone");
}

TEST(SoundThreads, NoDefaultMicrophoneStartsNothing) {
    auto script = std::make_shared<SoundScript>();
    script->default_capture.reset();
    auto recorder = start_microphone([](std::span<const std::int16_t>) {}, scripted(script));
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().chain_text(), "no default microphone: no source");
    // A single connect and no "open": the start gave up before it touched a device. With no thread
    // running, the journal is read without the lock.
    EXPECT_EQ(script->journal, std::vector<std::string>{"connect"});

    script->connect_failure = "connection refused";
    recorder = start_microphone([](std::span<const std::int16_t>) {}, scripted(script));
    ASSERT_FALSE(recorder);
    // A refused connection and a missing source carry the same first words, so the cause after the
    // colon is what tells them apart.
    EXPECT_EQ(recorder.error().chain_text(), "no default microphone: connection refused");
}

// ---- against a real sound server ----

// A continuous tone of one pitch, handed out in whatever pieces are asked for.
class ToneSource {
public:
    // The phase step for one frame at 48 kHz. For 1000 Hz it is about 0.131 radians, which makes
    // 48 frames a period.
    explicit ToneSource(double hertz) : step_(2 * std::numbers::pi * hertz / 48000.0) {}
    // Writes the same value left and right and reports the whole buffer as sound. The phase
    // carries over between calls, so pieces of different lengths join without a jump that would
    // spoil the pitch measured later.
    std::size_t fill(std::span<std::int16_t> buffer) {
        for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
            buffer[i] = buffer[i + 1] = static_cast<std::int16_t>(8000 * std::sin(phase_));
            phase_ += step_;
        }
        return buffer.size();
    }

private:
    double step_;
    double phase_ = 0;
};

using SoundThreadsOnPulse = test::PulseTest;

// Records `frames` of a sink's monitor once sound comes; gives nothing when none came within
// 20 s (after unblocking the recorder with some silence of its own).
std::vector<std::int16_t> record_sink(test::Pulse& pulse, const std::string& sink, std::size_t frames) {
    test::PulseRecorder recorder(pulse, sink + ".monitor", frames);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!recorder.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::string why;
    if (!recorder.finished()) {
        // Two values a frame, and 1 instead of 0: far too quiet to hear, but not nothing, since
        // the recorder is waiting for sound to come.
        const std::vector<std::int16_t> silence(frames * 2, 1);
        pulse.play(sink, silence, why);
        // Taken only to finish the recorder; what it holds is our own filler, so the caller gets
        // an empty result instead.
        recorder.take(why);
        return {};
    }
    return recorder.take(why);
}

TEST_F(SoundThreadsOnPulse, TheSpeakerPlaysTheFillIntoTheDefaultDevice) {
    add_sink("Desk", "Desk");
    set_default_sink("Desk");
    // Shared with the fill, which keeps the source alive for as long as the speaker's thread may
    // call it.
    auto tone = std::make_shared<ToneSource>(1000);
    Speaker speaker;
    start_speaker(speaker, [tone](std::span<std::int16_t> buffer) { return tone->fill(buffer); });
    // 14400 frames are 300 ms at 48 kHz.
    const auto heard = record_sink(*pulse_, "Desk", 48 * 300);
    stop_speaker(speaker);
    ASSERT_FALSE(heard.empty());
    EXPECT_GT(test::tone_share(heard, 2, 1000), 0.8);
    // The counter-check: a pitch that was not played must have next to no share, or the measure
    // would accept any noise.
    EXPECT_LT(test::tone_share(heard, 2, 1500), 0.05);
}

TEST_F(SoundThreadsOnPulse, TheSpeakerFollowsANewDefaultDevice) {
    add_sink("Desk", "Desk");
    set_default_sink("Desk");
    auto tone = std::make_shared<ToneSource>(1000);
    Speaker speaker;
    start_speaker(speaker, [tone](std::span<std::int16_t> buffer) { return tone->fill(buffer); });
    // Hearing Desk first proves that the thread had settled on the old device, so what comes later
    // is a move and not a first opening.
    ASSERT_FALSE(record_sink(*pulse_, "Desk", 48 * 50).empty());
    add_sink("Headset", "Headset");
    set_default_sink("Headset");
    // The default times apply here, so the move waits for the thread's next device check. The 20 s
    // that record_sink allows cover it.
    const auto heard = record_sink(*pulse_, "Headset", 48 * 200);
    stop_speaker(speaker);
    ASSERT_FALSE(heard.empty()) << "nothing played on the new default device";
    EXPECT_GT(test::tone_share(heard, 2, 1000), 0.8);
}

// Collects what the microphone thread hands over.
struct CollectedMicrophone {
    // The microphone's thread appends while the test reads, so both go through this lock.
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    void add(std::span<const std::int16_t> block) {
        const std::lock_guard lock(mutex);
        samples.insert(samples.end(), block.begin(), block.end());
    }
    // The samples after the first that is not silence, once `count` of them came (at most 20 s).
    std::vector<std::int16_t> sound(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                const auto first = std::ranges::find_if(samples, [](std::int16_t value) { return value != 0; });
                // With nothing but zeros, first is the end and the distance is 0, so the loop goes
                // on. The samples are copied out while the lock is still held, because an append
                // could move them.
                if (samples.end() - first >= static_cast<std::ptrdiff_t>(count)) return {first, first + static_cast<std::ptrdiff_t>(count)};
            }
            if (std::chrono::steady_clock::now() > deadline) return {};
            // The lock is released before the sleep, otherwise the thread could not add the
            // samples being waited for.
            std::this_thread::sleep_for(10ms);
        }
    }
    void clear() {
        const std::lock_guard lock(mutex);
        samples.clear();
    }
};

TEST_F(SoundThreadsOnPulse, TheMicrophoneRecordsTheDefaultSourceAsMono) {
    add_sink("Line", "Line");
    set_default_source("Line.monitor");
    // The sink holds a share of the collection, so it stays valid for the thread whichever of the
    // two is destroyed first.
    auto collected = std::make_shared<CollectedMicrophone>();
    auto recorder = start_microphone([collected](std::span<const std::int16_t> block) { collected->add(block); });
    ASSERT_TRUE(recorder) << recorder.error().chain_text();
    std::string why;
    ASSERT_TRUE(pulse_->play("Line", test::stereo_tone(1000, 400), why)) << why;
    // 9600 mono samples are 200 ms. Leading silence is skipped, so the time the tone takes to
    // arrive does not matter.
    const auto heard = collected->sound(48 * 200);
    ASSERT_FALSE(heard.empty());
    // One channel this time: the source is stereo, but the thread hands over its mix.
    EXPECT_GT(test::tone_share(heard, 1, 1000), 0.8);
}

TEST_F(SoundThreadsOnPulse, TheMicrophoneFollowsANewDefaultSource) {
    add_sink("Line", "Line");
    add_sink("Headset", "Headset");
    set_default_source("Line.monitor");
    auto collected = std::make_shared<CollectedMicrophone>();
    test::LogCapture log;
    auto recorder = start_microphone([collected](std::span<const std::int16_t> block) { collected->add(block); });
    ASSERT_TRUE(recorder) << recorder.error().chain_text();
    // Changed only after the start, so the thread has to find the new source by itself.
    set_default_source("Headset.monitor");
    // Played until the thread records it: it moves over at its next two-second check.
    std::vector<std::int16_t> heard;
    std::string why;
    // A tone played before the thread has moved is not recorded, so it is played again, ten times
    // at most.
    for (int attempt = 0; attempt < 10 && heard.empty(); ++attempt) {
        // Drops what an earlier try left behind, so a cut-off piece is not joined to this tone.
        collected->clear();
        ASSERT_TRUE(pulse_->play("Headset", test::stereo_tone(1000, 500), why)) << why;
        // Taken after playing, since holding it during the tone would block the thread's appends.
        // The samples are read directly because sound() would wait up to 20 s on a try that came
        // too early.
        const std::lock_guard lock(collected->mutex);
        const auto first = std::ranges::find_if(collected->samples, [](std::int16_t value) { return value != 0; });
        // 4800 samples, 100 ms of mono, are enough to measure the pitch. Less than that leaves
        // heard empty and leads to another try.
        if (collected->samples.end() - first >= 48 * 100) heard.assign(first, first + 48 * 100);
    }
    ASSERT_FALSE(heard.empty()) << ::testing::PrintToString(log.lines());
    EXPECT_GT(test::tone_share(heard, 1, 1000), 0.8);
    // One line for each source opened: Line's monitor first, then Headset's.
    EXPECT_EQ(count_lines(log, "INFO sound: recording the microphone"), 2u);
}

}  // namespace
}  // namespace corvane::client
