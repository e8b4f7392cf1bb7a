#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sound/host_sound_encoder.hpp"

// The computer's sound to a client: while the client has the sound on, the thread
// "sound-capture" records what a playback device plays (the --audio-device one, else the default
// device, followed when the user switches), encodes it as stereo Opus and sends each packet as a
// host-sound datagram. It outlives a lost device by opening one again, and only its stop flag
// ends it.
namespace corvane::host {

struct SoundCaptureTimes {
    std::chrono::milliseconds poll = std::chrono::milliseconds(10);  // between drains of the device
    // How often the default device is compared with the captured one (only without a name part).
    std::chrono::milliseconds default_check = std::chrono::seconds(2);
    std::chrono::milliseconds retry = std::chrono::seconds(1);  // after a failure
};

// The session's handle while the sound is on. Dropping or replacing it stops the thread and
// waits for it: about one poll while capturing, up to one retry pause after a failure.
class SoundCapture {
public:
    SoundCapture() = default;
    SoundCapture(SoundCapture&& other) noexcept = default;
    SoundCapture& operator=(SoundCapture&& other) noexcept;
    ~SoundCapture();

    // The bitrate wanted (the data saver changes it); the thread applies it after its current
    // batch of packets.
    void set_bitrate(std::uint32_t bitrate);
    // Whether a thread runs: a thread that could not be started sends nothing.
    bool running() const { return thread_.joinable(); }

private:
    friend SoundCapture start_sound_capture(std::optional<std::string>, std::uint32_t, DatagramSender,
                                            SoundCaptureTimes);
    void finish();

    std::shared_ptr<std::atomic<std::uint32_t>> bitrate_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// Starts "sound-capture" on the device the name part means (none: the default device), at the
// bitrate, sending through `send`. A thread that cannot be started is ignored without a word.
SoundCapture start_sound_capture(std::optional<std::string> device_name_part, std::uint32_t bitrate,
                                 DatagramSender send, SoundCaptureTimes times = {});

}  // namespace corvane::host
