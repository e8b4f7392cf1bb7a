/*
 * Carries the computer's sound from a loopback device to the session's sender on a thread of its
 * own. The thread opens a device and captures until that run ends, then starts over; within a run
 * it polls, drains the waiting batches through an encoder and picks up bitrate changes. The
 * session's handle and the thread share two atomics, the wanted bitrate and the stop flag. The
 * packet sequence is kept outside the runs, so it outlasts each device.
 */
#include "sound/sound_capture.hpp"

#include <system_error>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "sound/sound_devices.hpp"
#include "sound/stop_flag.hpp"
#include "sound/sound_log.hpp"

namespace corvane::host {
namespace {

// What the thread keeps across device runs.
struct CaptureState {
    std::optional<std::string> name_part;
    std::shared_ptr<std::atomic<std::uint32_t>> bitrate;
    std::shared_ptr<std::atomic<bool>> stop;
    DatagramSender send;
    SoundCaptureTimes times;
    std::uint16_t sequence = 0;
};


// One device from opening to a clean end (stop asked, or the default device changed); a
// failure ends the run with its error.
Status capture_run(CaptureState& state) {
    auto devices = audio_device_enumerator();
    if (!devices) return fail(std::move(devices.error()));
    auto device = state.name_part ? find_playback_device(**devices, *state.name_part) : default_playback_device(**devices);
    if (!device) return fail(std::move(device.error()));
    auto capture = open_loopback_client(**devices, *device);
    if (!capture) return fail(std::move(capture.error()));
    log::info(kSoundLog, "sound: capturing what plays on {}", device->name);
    // Read afresh for each run, so a bitrate set while no device was open is used.
    auto encoder = HostSoundEncoder::create(state.bitrate->load());
    if (!encoder) return fail(std::move(encoder.error()));
    auto last_default_check = std::chrono::steady_clock::now();

    while (!state.stop->load()) {
        std::this_thread::sleep_for(state.times.poll);
        // Several batches may have gathered during the sleep, so they are taken until the device
        // has none; otherwise a sleep would follow each batch and the capture could fall behind.
        while (true) {
            auto batch = (*capture)->next_batch();
            if (!batch) return fail(std::move(batch.error()));
            if (!*batch) break;
            // A frame that does not encode ends the run, so capture resumes with a new encoder
            // after the retry pause.
            if (auto sent = encoder->push(**batch, state.sequence, state.send); !sent) return sent;
        }
        encoder->follow_bitrate(state.bitrate->load());
        if (state.name_part) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_default_check < state.times.default_check) continue;
        last_default_check = now;
        // A failed query keeps the capture on the device it has.
        const auto current = (*devices)->default_playback_device();
        // This ends the run as a success, so capture_thread opens the new default without a retry
        // pause or a warning.
        if (current && current->id != device->id) break;
    }
    (*capture)->stop();
    return {};
}

void capture_thread(CaptureState state) {
    bool failure_logged = false;
    while (!state.stop->load()) {
        const auto run = capture_run(state);
        if (run) {
            // A clean end makes the next failure worth a warning again; failed runs in a row give
            // only one, even if some captured for a while.
            failure_logged = false;
            continue;
        }
        if (!failure_logged) log::warn(kSoundLog, "sound: cannot capture what the computer plays: {}", run.error());
        sleep_unless_stopped(*state.stop, state.times.retry, state.times.poll);
        failure_logged = true;
    }
}

}  // namespace

SoundCapture& SoundCapture::operator=(SoundCapture&& other) noexcept {
    if (this != &other) {
        // This must come before the moves: once stop_ is replaced, the old thread could no longer
        // be told to end.
        finish();
        bitrate_ = std::move(other.bitrate_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

SoundCapture::~SoundCapture() { finish(); }

void SoundCapture::finish() {
    // The flag goes first, since the join waits for a thread that ends only when it sees it.
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

void SoundCapture::set_bitrate(std::uint32_t bitrate) {
    // Only stored here; of several changes between two polls, the thread sees the last.
    if (bitrate_) bitrate_->store(bitrate);
}

// No device is looked for here: a name that matches nothing shows up as the thread's warning, and
// the retries find the device if it appears later.
SoundCapture start_sound_capture(std::optional<std::string> device_name_part, std::uint32_t bitrate,
                                 DatagramSender send, SoundCaptureTimes times) {
    SoundCapture capture;
    capture.bitrate_ = std::make_shared<std::atomic<std::uint32_t>>(bitrate);
    capture.stop_ = std::make_shared<std::atomic<bool>>(false);
    CaptureState state{.name_part = std::move(device_name_part),
                       .bitrate = capture.bitrate_,
                       .stop = capture.stop_,
                       .send = std::move(send),
                       .times = times};
    try {
        capture.thread_ = start_thread("sound-capture", [state = std::move(state)]() mutable { capture_thread(std::move(state)); });
    } catch (const std::system_error&) {
        // No thread, no sound; the session goes on without it.
    }
    return capture;
}

}  // namespace corvane::host
