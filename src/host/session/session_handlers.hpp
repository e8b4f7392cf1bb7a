#pragma once

#include <cstdint>

#include "corvane/protocol/control_message.hpp"

// The handlers of the client's control messages: the handshake, the stream settings, sound,
// microphone and controllers. Each runs on the session's control loop in a blocking section,
// reports its own failures and stores what it learns in the session.
namespace corvane::host {

struct HostSession;

// Answers `welcome` (storing the granted words in the session's `granted`), `wake` and
// `displays`; opens the pads, the pen and the covers the client offered; starts the cursor
// thread; sets `client_name`, `client_viewport`, `displays_offered`, `desktop_client`,
// `welcomed` and `covers`.
void handle_hello(HostSession& session, const protocol::ClientHello& hello);
void handle_viewport(HostSession& session, const protocol::Viewport& viewport);
void handle_video_paused(HostSession& session, bool paused);
void handle_select_display(HostSession& session, std::uint32_t display);
// Also asks for a keyframe.
void handle_region(HostSession& session, const protocol::Region& region);
void handle_gamepad_change(HostSession& session, const protocol::GamepadChange& change);
void handle_data_saver(HostSession& session, bool enabled);
// Fills `sound_capture`.
void handle_audio(HostSession& session, bool enabled);
// Fills `microphone_playback`.
void handle_mic(HostSession& session, bool enabled);
void handle_hdr(HostSession& session, bool enabled);
// Fills `window_sized_display` when it makes a display of the client's window's size.
void handle_virtual_display(HostSession& session, bool enabled);
void handle_frame_rate(HostSession& session, std::uint32_t fps);
// Sets `client_request`, `target` and `current` of the bit rate control.
void handle_quality(HostSession& session, const protocol::StreamQuality& quality);

}  // namespace corvane::host
