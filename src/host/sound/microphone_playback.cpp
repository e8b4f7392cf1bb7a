/*
 * Plays a client's voice from two sides that meet in one mutex-guarded receiver: the session puts
 * packets in, and a render thread takes samples out to keep the device topped up. After a failure
 * the thread looks the device up by name and opens it again, until the shared stop flag is set.
 * The handle owns the thread and shares the flag with it.
 */
#include "sound/microphone_playback.hpp"

#include <system_error>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "sound/sound_devices.hpp"
#include "sound/stop_flag.hpp"
#include "sound/sound_log.hpp"

namespace corvane::host {
namespace {

// The device is kept at most this full (40 ms), so the client's voice is never far behind.
constexpr std::uint32_t kMostQueuedFrames = 1920;

// The thread's own copy: it shares the receiver and the flag by pointer, so the handle can be
// moved while the thread runs.
struct RenderState {
    std::string name_part;
    std::shared_ptr<MicrophoneShared> shared;
    std::shared_ptr<std::atomic<bool>> stop;
    MicrophoneTimes times;
};


// Renders into the device until stop is set (success) or something fails.
Status render_run(RenderState& state) {
    auto devices = audio_device_enumerator();
    if (!devices) return fail(std::move(devices.error()));
    auto device = find_playback_device(**devices, state.name_part);
    if (!device) return fail(std::move(device.error()));
    auto stream = open_render_client(**devices, *device);
    if (!stream) return fail(std::move(stream.error()));
    const std::uint32_t buffer = (*stream)->buffer_frames();
    while (!state.stop->load()) {
        std::this_thread::sleep_for(state.times.poll);
        const auto padding = (*stream)->padding_frames();
        if (!padding) return fail(std::move(padding.error()));
        // Both subtractions are guarded because the values are unsigned. With 1440 frames queued
        // in a buffer of 4800, below_most is 480 and free is 3360, so 480 frames are written; from
        // 1920 queued frames on, nothing is.
        const std::uint32_t below_most = *padding < kMostQueuedFrames ? kMostQueuedFrames - *padding : 0;
        const std::uint32_t free = *padding < buffer ? buffer - *padding : 0;
        const std::uint32_t frames = std::min(below_most, free);
        if (frames == 0) continue;
        const auto values = take_device_frames(*state.shared, frames);
        if (auto written = (*stream)->write(values); !written) return written;
    }
    (*stream)->stop();
    return {};
}

void render_thread(RenderState state) {
    bool failure_logged = false;
    while (!state.stop->load()) {
        const auto run = render_run(state);
        if (run) continue;
        // The flag is never cleared, so a device that fails at every retry gives one warning in
        // the thread's life.
        if (!failure_logged) {
            log::warn(kSoundLog, "sound: cannot play the microphone into {}: {}", state.name_part, run.error());
        }
        sleep_unless_stopped(*state.stop, state.times.retry, state.times.poll);
        failure_logged = true;
    }
}

}  // namespace

void play_microphone_packet(MicrophoneShared& shared, const protocol::AudioDatagram& datagram) {
    if (!datagram.microphone) return;
    // The render thread takes samples under the same mutex, so it cannot use a receiver that is
    // being replaced here.
    const std::lock_guard lock(shared.mutex);
    if (!shared.receiver || shared.receiver->channels() != datagram.channels) {
        auto receiver = audio::AudioReceiver::create(datagram.channels);
        if (!receiver) {
            // The old receiver has the wrong channel count, so it goes too; the next microphone
            // packet tries to make one again.
            shared.receiver.reset();
            return;
        }
        shared.receiver.emplace(std::move(*receiver));
    }
    shared.receiver->receive_packet(datagram.sequence, datagram.packet);
}

std::vector<std::int16_t> take_device_frames(MicrophoneShared& shared, std::size_t frames) {
    // Zero-filled first, so whatever the receiver does not supply is played as silence.
    std::vector<std::int16_t> values(frames * 2, 0);
    const std::lock_guard lock(shared.mutex);
    if (!shared.receiver) return values;
    const auto taken = shared.receiver->take_samples(frames);
    if (shared.receiver->channels() == 2) {
        std::copy(taken.begin(), taken.end(), values.begin());
    } else {
        // Mono samples {5, 7} become {5, 5, 7, 7}.
        for (std::size_t i = 0; i < taken.size(); ++i) values[2 * i] = values[2 * i + 1] = taken[i];
    }
    return values;
}

MicrophonePlayback& MicrophonePlayback::operator=(MicrophonePlayback&& other) noexcept {
    if (this != &other) {
        // The running thread must be joined before thread_ is replaced: assigning to a joinable
        // std::thread ends the process.
        finish();
        shared_ = std::move(other.shared_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

MicrophonePlayback::~MicrophonePlayback() { finish(); }

void MicrophonePlayback::finish() {
    // A default or moved-from handle has neither flag nor thread, so both tests let it pass.
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

Result<MicrophonePlayback> start_microphone_playback(const std::string& device_name_part, MicrophoneTimes times) {
    // Looked up here for an early error and for the name in the log; the thread searches again
    // from the name part.
    auto device = find_playback_device(device_name_part);
    if (!device) return fail(std::move(device.error()));
    MicrophonePlayback playback;
    playback.shared_ = std::make_shared<MicrophoneShared>();
    playback.stop_ = std::make_shared<std::atomic<bool>>(false);
    RenderState state{.name_part = device_name_part, .shared = playback.shared_, .stop = playback.stop_, .times = times};
    try {
        playback.thread_ = start_thread("sound-microphone", [state = std::move(state)]() mutable { render_thread(std::move(state)); });
    } catch (const std::system_error&) {
        // No thread, nothing played; the session goes on without it.
    }
    log::info(kSoundLog, "sound: a client's microphone plays into {}", device->name);
    return playback;
}

}  // namespace corvane::host
