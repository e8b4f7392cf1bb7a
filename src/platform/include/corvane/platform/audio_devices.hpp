#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"

// Playback devices and the two kinds of stream the program opens on them: recording what a
// device plays (loopback) and playing into it; and recording devices, which it records. Every
// stream is 48 kHz, 2 channels, signed 16-bit, interleaved left first; the system converts to
// and from the device's own format.
//
// Windows: Core Audio endpoints (the console role's defaults) and shared-mode audio clients with
// a 100 ms buffer. Linux: the PulseAudio server that PULSE_SERVER or the user's session names
// (never started here): a playback device is a sink, its friendly name the sink's description,
// and loopback records the sink's monitor source; a recording device is a source (a sink's
// monitor among them, as PulseAudio offers it).
namespace corvane::platform {

inline constexpr unsigned kStreamChannels = 2;

struct PlaybackDevice {
    std::string id;    // Windows: the endpoint id; Linux: the sink's name
    std::string name;  // the friendly name; empty when it cannot be read

    friend bool operator==(const PlaybackDevice&, const PlaybackDevice&) = default;
};

struct CaptureDevice {
    std::string id;    // Windows: the endpoint id; Linux: the source's name
    std::string name;  // the friendly name; empty when it cannot be read

    friend bool operator==(const CaptureDevice&, const CaptureDevice&) = default;
};

// One packet of recorded frames.
struct CapturedPacket {
    std::uint32_t frames = 0;
    // The system marked the packet silent, or has no data for it (it lost some): `values` is
    // empty then.
    bool silent = false;
    std::vector<std::int16_t> values{};  // interleaved stereo, 2 x frames

    friend bool operator==(const CapturedPacket&, const CapturedPacket&) = default;
};

// What a recording device records.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The next packet the system has ready, or none when nothing is ready yet. Fails when the
    // device or the stream is gone.
    virtual Result<std::optional<CapturedPacket>> next_packet() = 0;
    // Stops recording; a failure is ignored.
    virtual void stop() = 0;
};

// What a playback device plays, as it plays it.
class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    // The next batch the system has ready (interleaved stereo values; zeros where the system
    // marks silence or lost data), or none when nothing is ready yet. Fails when the device or
    // the stream is gone.
    virtual Result<std::optional<std::vector<std::int16_t>>> next_batch() = 0;
    // Stops recording; a failure is ignored.
    virtual void stop() = 0;
};

// Sound played into a playback device through a buffer of buffer_frames() frames.
class PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    virtual std::uint32_t buffer_frames() const = 0;
    // Frames written and not yet played.
    virtual Result<std::uint32_t> padding_frames() = 0;
    // Appends whole interleaved stereo frames; at most buffer_frames() - padding_frames().
    virtual Status write(std::span<const std::int16_t> values) = 0;
    // Stops playing; a failure is ignored.
    virtual void stop() = 0;
};

// One thread's connection to the system's sound service. Nothing is cached: each call sees the
// devices as they are now. The streams it opens belong to the same thread.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // The active playback devices, in the system's order.
    virtual Result<std::vector<PlaybackDevice>> playback_devices() = 0;
    // The device the system plays through by default.
    virtual Result<PlaybackDevice> default_playback_device() = 0;
    virtual Result<std::unique_ptr<LoopbackCapture>> open_loopback(const PlaybackDevice& device) = 0;
    virtual Result<std::unique_ptr<PlaybackStream>> open_playback(const PlaybackDevice& device) = 0;
    // The device the system records from by default.
    virtual Result<CaptureDevice> default_capture_device() = 0;
    virtual Result<std::unique_ptr<CaptureStream>> open_capture(const CaptureDevice& device) = 0;
};

// Fails with the system's reason when there is no sound service to talk to.
Result<std::unique_ptr<AudioDevices>> connect_audio_devices();

}  // namespace corvane::platform
