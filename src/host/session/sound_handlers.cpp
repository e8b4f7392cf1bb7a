#include <optional>
#include <string>
#include <utility>

#include "corvane/base/log.hpp"
#include "session/host_session.hpp"
#include "session/session_handlers.hpp"
#include "session/session_output.hpp"
#include "sound/sound_devices.hpp"
#include "session/session_log.hpp"

// The client's extra channels: the computer's sound, the client's microphone and its
// controllers. The options decide whether a channel may run at all; the handshake granted the
// words on the same grounds, so a message the options forbid is dropped without a word.
namespace corvane::host {

namespace {

// Whether a client would hear itself: the microphone would play into the very device whose
// sound is captured for it. Devices are compared by their friendly names.
std::optional<std::string> echo_device(const HostOptions& options, const std::string& mic_device) {
    if (!options.audio) return std::nullopt;
    const auto played = find_playback_device(mic_device);
    if (!played) return std::nullopt;
    const auto captured = open_playback_device(options.audio_device);
    if (!captured || *captured != played->name) return std::nullopt;
    return played->name;
}

}  // namespace

void handle_audio(HostSession& session, bool enabled) {
    if (!session.options->audio) return;
    const SessionServices& services = *session.services;
    std::optional<SoundCapture> stopped;
    bool started = false;
    {
        const std::lock_guard lock(session.mutex);
        SessionState& state = session.state;
        if (state.sound_capture.has_value() == enabled) return;
        if (enabled) {
            SoundCapture capture;
            if (services.start_sound_capture) {
                DatagramSender send = [link = session.link](std::span<const std::uint8_t> bytes) {
                    if (link) link->send_datagram(bytes);
                };
                capture = services.start_sound_capture(session.options->audio_device,
                                                       state.data_saver ? kSaverSoundBitrate : kSoundBitrate,
                                                       std::move(send));
            }
            // Only a capture whose thread runs counts as on, so that the next `audio` true tries
            // again after a thread that could not start.
            started = capture.running();
            if (started) state.sound_capture = std::move(capture);
        } else {
            stopped = std::exchange(state.sound_capture, std::nullopt);
        }
    }
    // Stopping waits for the thread, so it happens with the lock released.
    stopped.reset();
    if (enabled && !started) {
        log::warn(kSessionLog, "session: the computer's sound cannot be sent: its thread did not start");
        return;
    }
    log::info(kSessionLog, "session: the computer's sound {}", enabled ? "on" : "off");
}

void handle_mic(HostSession& session, bool enabled) {
    const HostOptions& options = *session.options;
    if (!options.mic) return;
    const std::optional<std::string> device = options.mic_device ? options.mic_device : find_cable_device();
    if (!device) return;
    {
        const std::lock_guard lock(session.mutex);
        if (session.state.microphone_playback.has_value() == enabled) return;
    }
    if (enabled) {
        if (const auto echo = echo_device(options, *device)) {
            log::warn(kSessionLog,
                      "session: the microphone is not played: {} is the device whose sound is sent to the client, so "
                      "it would hear itself. Give --mic-device another one",
                      *echo);
            return;
        }
        Result<MicrophonePlayback> playback = start_microphone_playback(*device);
        if (!playback) {
            log::warn(kSessionLog, "session: the client's microphone cannot be played: {}", playback.error());
            return;
        }
        std::optional<MicrophonePlayback> replaced;
        {
            const std::lock_guard lock(session.mutex);
            replaced = std::exchange(session.state.microphone_playback, std::move(*playback));
        }
    } else {
        std::optional<MicrophonePlayback> stopped;
        {
            const std::lock_guard lock(session.mutex);
            stopped = std::exchange(session.state.microphone_playback, std::nullopt);
        }
    }
    log::info(kSessionLog, "session: the client's microphone {}", enabled ? "on" : "off");
}

void handle_gamepad_change(HostSession& session, const protocol::GamepadChange& change) {
    {
        const std::lock_guard lock(session.pads.mutex);
        if (session.pads.value) {
            session.pads.value->apply_gamepad_change(change);
            return;
        }
    }
    log_client_line(session, log::Level::Info, "controllers not offered",
                    "session: a controller from a client that was not offered controllers; ignored");
}

}  // namespace corvane::host
