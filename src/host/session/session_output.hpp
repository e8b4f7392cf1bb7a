#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/log.hpp"
#include "corvane/platform/display_system.hpp"
#include "corvane/protocol/control_message.hpp"
#include "session/host_options.hpp"

// How every part of a session speaks to the client and records the client's activity.
namespace corvane::host {

struct HostSession;

// Encodes the message and puts it on the session's outgoing control queue; never waits. A queue
// whose writer is gone drops it without a word. Callable from any thread, under the session lock
// too.
void queue_control_message(HostSession& session, const protocol::ControlMessage& message);
// Queues `bye` with the reason, then the close marker; returns at once.
void send_bye_and_close(HostSession& session, std::string_view reason);

// The client's last input of any kind is now (read by the idle limit).
void stamp_input(HostSession& session);
// `stamp_input`, then the client's last key or click is now (read by window following).
void stamp_key_or_click(HostSession& session);

// Logs a line about something the client sent that the host refuses or cannot read, unless lines
// of the same kind came too often lately: then it is only counted, and the count is said before
// the next line of the kind that is written. `kind` names the kind in that count's line.
void log_client_line(HostSession& session, log::Level level, std::string_view kind, std::string_view line);
// Says how many lines of each kind were left out and not said yet; at the session's end.
void say_left_out_client_lines(HostSession& session);

// The next frame is to be a keyframe: the session's flag, and the running stream's request for a
// picture even when the screen does not change.
void request_keyframe(HostSession& session);

// Some display shows high dynamic range now; always under the test pattern, never when the
// displays cannot be listed.
bool any_display_hdr_on(const HostOptions& options, platform::DisplaySystem& system);
bool any_display_hdr_on(const HostOptions& options);

// Where a client's microphone would play: none with --no-mic, else --mic-device, else the
// virtual cable's playback device when there is one.
std::optional<std::string> mic_playback_device(const HostOptions& options);

}  // namespace corvane::host
