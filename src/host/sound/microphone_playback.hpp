#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/audio/audio_receiver.hpp"
#include "corvane/base/error.hpp"
#include "corvane/protocol/datagram.hpp"

// A client's microphone played into a playback device of the host (normally a virtual audio
// cable's input, which programs then record as a microphone): the session's datagram dispatch
// decodes each packet into a shared receiver, and the thread "sound-microphone" renders from it
// into the device.
namespace corvane::host {

// The receiver the session fills and the thread drains. Lock order: the session's lock, then
// this mutex; nothing is called out while it is held.
struct MicrophoneShared {
    std::mutex mutex;
    // None until the first accepted packet, and again after a decoder could not be made.
    std::optional<audio::AudioReceiver> receiver;
};

struct MicrophoneTimes {
    std::chrono::milliseconds poll = std::chrono::milliseconds(10);  // between top-ups of the device
    std::chrono::milliseconds retry = std::chrono::seconds(1);       // after a failure
};

// The session's handle while the microphone is on. Dropping it stops the thread and waits for
// it: about one poll while rendering, up to one retry pause after a failure.
class MicrophonePlayback {
public:
    MicrophonePlayback() = default;
    MicrophonePlayback(MicrophonePlayback&&) noexcept = default;
    MicrophonePlayback& operator=(MicrophonePlayback&& other) noexcept;
    ~MicrophonePlayback();

    const std::shared_ptr<MicrophoneShared>& shared() const { return shared_; }
    bool running() const { return thread_.joinable(); }

private:
    friend Result<MicrophonePlayback> start_microphone_playback(const std::string&, MicrophoneTimes);
    void finish();

    std::shared_ptr<MicrophoneShared> shared_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// Finds the device the name part means (its error is the result: no thread then), starts
// "sound-microphone" on it and logs where the microphone plays. A thread that cannot be started
// is ignored: nothing is played.
Result<MicrophonePlayback> start_microphone_playback(const std::string& device_name_part, MicrophoneTimes times = {});

// Hands one sound datagram to the receiver: only the microphone's kind is taken; a channel count
// other than the receiver's replaces the receiver (its queue is lost). A packet that cannot be
// used is dropped without a word.
void play_microphone_packet(MicrophoneShared& shared, const protocol::AudioDatagram& datagram);

// The next `frames` stereo frames for the device, from the receiver: silence without one or
// where it has nothing; a mono microphone is heard on both channels.
std::vector<std::int16_t> take_device_frames(MicrophoneShared& shared, std::size_t frames);

}  // namespace corvane::host
