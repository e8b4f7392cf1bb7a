/*
 * Runs the sound playback and capture loops, each on a thread with its own device connection. A
 * start first looks for the default device on a separate connection, so a missing device fails the
 * start itself. The thread then stays in keep_running, which runs one stretch on a device after
 * another until the stop flag is set. A stretch ends on a stop, a changed default device or an
 * error, and only an error brings a wait before the next. Dropping a SoundThread sets its flag and
 * joins it, so its fill or sink function is not called afterwards.
 */
#include "media/sound_threads.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"

namespace corvane::client {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPlaybackLabel = "cannot play the host's sound";
constexpr std::string_view kCaptureLabel = "cannot record the microphone";

// How one stretch on a device ended.
enum class DeviceRun { Stopped, DefaultChanged };

// Sleeps in short steps so that a stop is noticed early: with a total of 1000 ms and a step of 10
// ms, after about 10 ms.
void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds total,
                          std::chrono::milliseconds step) {
    const auto until = SteadyClock::now() + total;
    while (!stop.load() && SteadyClock::now() < until) {
        // The last sleep is cut to the time that is left, so the total is not overrun by a whole
        // step.
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(step, until - SteadyClock::now()));
    }
}

// The two-second look at the default device: whether it is another one now. A default that
// cannot be asked for keeps the current device.
bool default_moved(platform::AudioDevices& devices, SoundDirection direction, const SoundDevice& current) {
    const auto now = default_sound_device(devices, direction);
    return now && now->id != current.id;
}

// Holds a flag set while it lives.
class FlagWhileAlive {
public:
    // A null flag is allowed and makes the object do nothing.
    explicit FlagWhileAlive(std::atomic<bool>* flag) : flag_(flag) {
        if (flag_) flag_->store(true);
    }
    // Copying is ruled out because the first copy to go would clear the flag while the other still
    // lives.
    FlagWhileAlive(const FlagWhileAlive&) = delete;
    FlagWhileAlive& operator=(const FlagWhileAlive&) = delete;
    ~FlagWhileAlive() {
        if (flag_) flag_->store(false);
    }

private:
    std::atomic<bool>* flag_;
};

// One stretch of playback. It connects and looks up the default device anew each time, so a
// stretch after a failure or a device change keeps nothing of the one before. Errors go straight
// back to keep_running.
Result<DeviceRun> play_on_default_device(const std::atomic<bool>& stop, const FillFunction& fill,
                                         const SoundSystem& system, std::atomic<bool>* sounding) {
    auto devices = system.connect();
    if (!devices) return fail(std::move(devices.error()));
    auto device = default_sound_device(**devices, SoundDirection::Playback);
    if (!device) return fail(std::move(device.error()));
    auto stream = open_sound_client(**devices, platform::PlaybackDevice{device->id, device->name});
    if (!stream) return fail(std::move(stream.error()));
    const std::uint32_t buffer = (*stream)->buffer_frames();
    log::info(kSoundLog, "sound: playing the host's sound");
    // Set only once the stream is open, and cleared on every way out, the error returns in the
    // loop included.
    const FlagWhileAlive open(sounding);
    auto checked_at = SteadyClock::now();
    std::uint64_t asked = 0;
    std::uint64_t from_host = 0;
    std::vector<std::int16_t> samples;
    while (!stop.load()) {
        std::this_thread::sleep_for(system.times.step);
        const auto queued = (*stream)->padding_frames();
        if (!queued) return fail(std::move(queued.error()));
        // With no room nothing is asked of fill, so no sound is taken that could not be written.
        if (const std::uint32_t frames = frames_to_write(buffer, *queued); frames > 0) {
            // Zeroed anew on each pass, so samples that fill leaves alone are silence and not the
            // last block.
            samples.assign(std::size_t{frames} * platform::kStreamChannels, 0);
            // Both counts are in samples, two to a stereo frame, so they can be compared below.
            from_host += fill(samples);
            asked += samples.size();
            if (auto written = (*stream)->write(samples); !written) return fail(std::move(written.error()));
        }
        if (SteadyClock::now() - checked_at < system.times.device_check) continue;
        checked_at = SteadyClock::now();
        // A period without any sound from the host logs nothing. At 48 kHz stereo two seconds ask
        // for about 192000 samples, so 96000 from the host give 50 %.
        if (from_host != 0) {
            const double share = static_cast<double>(from_host) * 100.0 / static_cast<double>(std::max<std::uint64_t>(asked, 1));
            log::debug(kSoundLog, "sound: {} % of the last two seconds was the host's sound", std::llround(share));
        }
        // Both start again, so the next share covers only the time since this check.
        asked = from_host = 0;
        if (default_moved(**devices, SoundDirection::Playback, *device)) {
            (*stream)->stop();
            return DeviceRun::DefaultChanged;
        }
    }
    (*stream)->stop();
    return DeviceRun::Stopped;
}

Result<DeviceRun> record_default_device(const std::atomic<bool>& stop, const SinkFunction& sink,
                                        const SoundSystem& system) {
    auto devices = system.connect();
    if (!devices) return fail(std::move(devices.error()));
    auto device = default_sound_device(**devices, SoundDirection::Capture);
    if (!device) return fail(std::move(device.error()));
    auto stream = open_sound_client(**devices, platform::CaptureDevice{device->id, device->name});
    if (!stream) return fail(std::move(stream.error()));
    log::info(kSoundLog, "sound: recording the microphone");
    auto checked_at = SteadyClock::now();
    while (!stop.load()) {
        std::this_thread::sleep_for(system.times.step);
        // Takes packets until none waits, as more than one may have gathered during the sleep.
        for (;;) {
            auto packet = (*stream)->next_packet();
            if (!packet) return fail(std::move(packet.error()));
            // An empty packet without an error means that nothing more is waiting for now.
            if (!*packet) break;
            const std::vector<std::int16_t> block = downmix_to_mono(**packet);
            sink(block);
        }
        if (SteadyClock::now() - checked_at < system.times.device_check) continue;
        checked_at = SteadyClock::now();
        if (default_moved(**devices, SoundDirection::Capture, *device)) {
            (*stream)->stop();
            return DeviceRun::DefaultChanged;
        }
    }
    (*stream)->stop();
    return DeviceRun::Stopped;
}

// Runs the device loop again and again until stopped: a failure is reported once (and again
// only after a switch to a new default device) and tried again a second later.
template <class RunDevice>
void keep_running(const std::atomic<bool>& stop, std::string_view label, const SoundSystem& system, RunDevice run) {
    // Set by the first failure, so the same trouble is not logged again at every retry.
    bool reported = false;
    while (!stop.load()) {
        const Result<DeviceRun> ran = run();
        if (ran) {
            // A failure after the switch concerns another device, so it is logged again.
            if (*ran == DeviceRun::DefaultChanged) reported = false;
            // No wait here: after a stop the loop ends, and after a change the new default device
            // is opened at once.
            continue;
        }
        if (!reported) log::warn(kSoundLog, "sound: {}: {}", label, ran.error());
        reported = true;
        sleep_unless_stopped(stop, system.times.retry, system.times.step);
    }
}

// Whether the direction's default device can be found, asked on a connection of its own: a start
// that could play or record nothing says so at once instead of retrying unseen.
Status find_default_device(const SoundSystem& system, SoundDirection direction) {
    auto devices = system.connect();
    const std::string_view none = direction == SoundDirection::Playback ? "no default playback device" : "no default microphone";
    if (!devices) return fail(std::move(devices.error()).context(std::string(none)));
    if (auto device = default_sound_device(**devices, direction); !device) return fail(std::move(device.error()));
    return {};
}

// The stop flag is shared by the thread and the returned object, so it lives as long as either
// needs it. When the thread cannot be started, the object holds a thread that is not joinable, and
// running() is false.
SoundThread start_sound_thread(std::string name, std::move_only_function<void(const std::atomic<bool>&)> body) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        // The lambda is mutable because a move_only_function of this signature can only be called
        // when it is not const.
        thread = start_thread(std::move(name), [stop, body = std::move(body)]() mutable { body(*stop); });
    } catch (const std::system_error&) {
        // Nothing plays or records until the next start; the window's switch stays as it is.
    }
    return SoundThread(std::move(stop), std::move(thread));
}

}  // namespace

SoundThread& SoundThread::operator=(SoundThread&& other) noexcept {
    if (this != &other) {
        // The current thread must be joined before its handle is replaced, since assigning to a
        // joinable std::thread ends the program.
        finish();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

SoundThread::~SoundThread() { finish(); }

// The flag comes before the join, because the loops end only on it. A moved-from object has no
// flag and no joinable thread, so nothing happens.
void SoundThread::finish() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

Result<Speaker> make_speaker() { return Speaker{}; }

Status start_speaker(Speaker& speaker, FillFunction fill, SoundSystem system) {
    if (auto found = find_default_device(system, SoundDirection::Playback); !found) return found;
    // Each start needs a flag of its own: the old thread clears its flag as it ends, which would
    // wipe out what the new thread has set.
    auto sounding = std::make_shared<std::atomic<bool>>(false);
    SoundThread fresh = start_sound_thread(
        "corvane-speaker", [fill = std::move(fill), system = std::move(system), sounding](const std::atomic<bool>& stop) {
            // The lambda's own copy of the shared pointer keeps this raw pointer valid for as long
            // as the thread runs.
            play_host_sound(stop, kPlaybackLabel, fill, system, sounding.get());
        });
    // The old thread is stopped only once the new one runs, so the sound goes on meanwhile.
    std::optional<SoundThread> old = std::exchange(speaker.thread_, std::move(fresh));
    // Waits for the old thread to end, so the earlier fill function is not called after this.
    old.reset();
    speaker.sounding_ = std::move(sounding);
    return {};
}

// Waits for the thread to end. The sounding_ flag may stay, because sounding() asks playing()
// first.
void stop_speaker(Speaker& speaker) { speaker.thread_.reset(); }

Result<SoundThread> start_microphone(SinkFunction sink, SoundSystem system) {
    if (auto found = find_default_device(system, SoundDirection::Capture); !found) return fail(std::move(found.error()));
    return start_sound_thread("corvane-microphone",
                              [sink = std::move(sink), system = std::move(system)](const std::atomic<bool>& stop) {
                                  record_microphone(stop, kCaptureLabel, sink, system);
                              });
}

Result<SoundDevice> default_sound_device(platform::AudioDevices& devices, SoundDirection direction) {
    if (direction == SoundDirection::Playback) {
        auto device = devices.default_playback_device();
        if (!device) return fail(std::move(device.error()).context("no default playback device"));
        return SoundDevice{std::move(device->id), std::move(device->name)};
    }
    auto device = devices.default_capture_device();
    if (!device) return fail(std::move(device.error()).context("no default microphone"));
    return SoundDevice{std::move(device->id), std::move(device->name)};
}

Result<std::unique_ptr<platform::PlaybackStream>> open_sound_client(platform::AudioDevices& devices,
                                                                    const platform::PlaybackDevice& device) {
    return with_context(devices.open_playback(device), "the device would not open at 48 kHz stereo");
}

Result<std::unique_ptr<platform::CaptureStream>> open_sound_client(platform::AudioDevices& devices,
                                                                   const platform::CaptureDevice& device) {
    return with_context(devices.open_capture(device), "the device would not open at 48 kHz stereo");
}

void play_host_sound(const std::atomic<bool>& stop, std::string_view label, const FillFunction& fill,
                     const SoundSystem& system, std::atomic<bool>* sounding) {
    // A failed stretch does not end this call; it returns only once stop is set.
    keep_running(stop, label, system, [&] { return play_on_default_device(stop, fill, system, sounding); });
}

void record_microphone(const std::atomic<bool>& stop, std::string_view label, const SinkFunction& sink,
                       const SoundSystem& system) {
    keep_running(stop, label, system, [&] { return record_default_device(stop, sink, system); });
}

// Gives the smaller of the device's free room and the distance to kMostQueuedFrames. With a buffer
// of 4800 frames and 1000 queued these are 3800 and 920, so 920 are written. When queued has
// reached either limit the answer is 0, and the comparisons keep the unsigned subtractions from
// wrapping.
std::uint32_t frames_to_write(std::uint32_t buffer, std::uint32_t queued) {
    const std::uint32_t room = buffer > queued ? buffer - queued : 0;
    const std::uint32_t below_most = kMostQueuedFrames > queued ? kMostQueuedFrames - queued : 0;
    return std::min(room, below_most);
}

std::vector<std::int16_t> downmix_to_mono(const platform::CapturedPacket& packet) {
    std::vector<std::int16_t> mono(packet.frames, 0);
    // A packet with fewer values than its frames need is treated as silent, which keeps the length
    // and avoids reading past its end.
    if (packet.silent || packet.values.size() < std::size_t{packet.frames} * 2) return mono;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // Added in 32 bits, because two samples can exceed 16: 30000 + 20000 = 50000, whose half,
        // 25000, fits again.
        const std::int32_t sum = std::int32_t{packet.values[2 * i]} + std::int32_t{packet.values[2 * i + 1]};
        mono[i] = static_cast<std::int16_t>(sum / 2);
    }
    return mono;
}

}  // namespace corvane::client
