#pragma once

#include <cstdint>

#include "corvane/base/error.hpp"
#include "corvane/protocol/control_message.hpp"

// The handlers of the client's control messages: the handshake, the stream settings, sound,
// microphone and controllers. Each runs on the session's control loop in a blocking section,
// reports its own failures and stores what it learns in the session.
namespace corvane::host {

struct HostSession;

// Refuses a client of another protocol version or without HEVC with `bye`; otherwise opens the
// pads, the pen and the covers the client offered, sets the key mode, stores the client's name,
// viewport and offers, waits for the first stream and answers `welcome` (storing the granted
// words in the session's `granted`), then `wake` (first hello only) and `displays`; the first
// hello also starts the cursor thread and, when both sides share it, the clipboard thread.
void handle_hello(HostSession& session, const protocol::ClientHello& hello);
void handle_viewport(HostSession& session, const protocol::Viewport& viewport);
void handle_video_paused(HostSession& session, bool paused);
void handle_select_display(HostSession& session, std::uint32_t display);
// A region of the same picture size changes the running capture in place, with a description
// of the next generation and a keyframe; another size rebuilds.
void handle_region(HostSession& session, const protocol::Region& region);
void handle_gamepad_change(HostSession& session, const protocol::GamepadChange& change);
void handle_data_saver(HostSession& session, bool enabled);
// The computer's sound goes out at this bit rate, and at the lower one under the data saver.
inline constexpr std::uint32_t kSoundBitrate = 96'000;
inline constexpr std::uint32_t kSaverSoundBitrate = 32'000;

// Fills `sound_capture` once its thread runs.
void handle_audio(HostSession& session, bool enabled);
// Fills `microphone_playback`.
void handle_mic(HostSession& session, bool enabled);
void handle_hdr(HostSession& session, bool enabled);
// Fills `window_sized_display` when it makes a display of the client's window's size.
void handle_virtual_display(HostSession& session, bool enabled);
void handle_frame_rate(HostSession& session, std::uint32_t fps);
// Sets `client_request`, `target` and `current` of the bit rate control.
void handle_quality(HostSession& session, const protocol::StreamQuality& quality);

// Makes (or resizes, or re-rates) the session's virtual display at the client's window's size
// and streams it; the driver's error is the result.
Status make_window_sized_display(HostSession& session);

}  // namespace corvane::host
