#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/audio_devices.hpp"

// The window's two sound threads: "corvane-speaker" plays the session's sound on the default
// playback device and "corvane-microphone" records the default recording device for the session.
// Each opens its device at 48 kHz stereo 16-bit, steps every 10 ms, follows a change of the
// default device at its next two-second check, and after a failure says so once and tries again
// every second until it is stopped. The window's thread shares nothing with them but the stop
// flag and what the fill and sink functions reach.
namespace corvane::client {

inline constexpr std::string_view kSoundLog = "corvane_client::platform::linux::sound";

// The speaker keeps at most this many frames (40 ms) in the device, on top of the session's own
// queue, so the host's sound stays near live.
inline constexpr std::uint32_t kMostQueuedFrames = 1920;

// Fills a whole buffer of interleaved stereo samples (silence where there is no sound) and gives
// how many of them came from the host's sound.
using FillFunction = std::function<std::size_t(std::span<std::int16_t>)>;
// Takes a block of mono 48 kHz samples, about every 10 ms.
using SinkFunction = std::function<void(std::span<const std::int16_t>)>;

enum class SoundDirection { Playback, Capture };

struct SoundDevice {
    std::string id;  // what tells one device from another when the default changes
    std::string name;
};

// The threads' waits; tests shorten them.
struct SoundTimes {
    std::chrono::milliseconds step{10};
    std::chrono::milliseconds retry{1000};
    std::chrono::milliseconds device_check{2000};
};

// Where a thread reaches the sound system: the platform's, or a test's stand-in. Each thread
// makes its own connection, which only it uses.
struct SoundSystem {
    std::function<Result<std::unique_ptr<platform::AudioDevices>>()> connect = platform::connect_audio_devices;
    SoundTimes times{};
};

// One sound thread: its stop flag and, when it could be started, the thread. Dropping it sets the
// flag and waits for the thread (up to a step, or up to a second while it waits after a failure).
class SoundThread {
public:
    SoundThread(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
        : stop_(std::move(stop)), thread_(std::move(thread)) {}
    SoundThread(SoundThread&&) noexcept = default;
    SoundThread& operator=(SoundThread&& other) noexcept;
    ~SoundThread();

    bool running() const { return thread_.joinable(); }

private:
    void finish();

    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// The window's speaker: idle, or one playing thread.
class Speaker {
public:
    bool playing() const { return thread_ && thread_->running(); }
    // Whether its thread has the device open and plays into it now: what the window shows as the
    // sound being on.
    bool sounding() const { return playing() && sounding_ && sounding_->load(); }

private:
    friend Status start_speaker(Speaker& speaker, FillFunction fill, SoundSystem system);
    friend void stop_speaker(Speaker& speaker);

    std::optional<SoundThread> thread_;
    std::shared_ptr<std::atomic<bool>> sounding_;
};

// A new idle speaker: the window's speaker object. It cannot fail; the result keeps the shape of
// the window's other device starts.
Result<Speaker> make_speaker();

// Starts a new "corvane-speaker" with `fill` once the default playback device is found, then
// stops the one that ran before: for a moment both play, each on its own device connection.
// Fails with that device's error ("no default playback device: ...") and changes nothing then. A
// thread that cannot be started leaves the speaker silent until the next start.
Status start_speaker(Speaker& speaker, FillFunction fill, SoundSystem system = {});
void stop_speaker(Speaker& speaker);

// Starts "corvane-microphone" once the default recording device is found; fails with that
// device's error ("no default microphone: ...") and starts nothing then.
Result<SoundThread> start_microphone(SinkFunction sink, SoundSystem system = {});

// The default device of a direction; fails with "no default playback device" or "no default
// microphone" over the system's reason.
Result<SoundDevice> default_sound_device(platform::AudioDevices& devices, SoundDirection direction);

// The device's stream in the program's format; a refusal is "the device would not open at 48 kHz
// stereo" over the system's reason.
Result<std::unique_ptr<platform::PlaybackStream>> open_sound_client(platform::AudioDevices& devices,
                                                                    const platform::PlaybackDevice& device);
Result<std::unique_ptr<platform::CaptureStream>> open_sound_client(platform::AudioDevices& devices,
                                                                   const platform::CaptureDevice& device);

// The thread bodies: they run until `stop` is set, logging a failure as "sound: {label}: {error}".
// `sounding`, when given, holds whether the device is open and played into.
void play_host_sound(const std::atomic<bool>& stop, std::string_view label, const FillFunction& fill,
                     const SoundSystem& system, std::atomic<bool>* sounding = nullptr);
void record_microphone(const std::atomic<bool>& stop, std::string_view label, const SinkFunction& sink,
                       const SoundSystem& system);

// How many frames the speaker writes with `queued` frames in a buffer of `buffer` frames.
std::uint32_t frames_to_write(std::uint32_t buffer, std::uint32_t queued);

// A recorded packet as mono samples: (left + right) / 2, rounded toward zero; a silent packet is
// its length in zeros.
std::vector<std::int16_t> downmix_to_mono(const platform::CapturedPacket& packet);

}  // namespace corvane::client
