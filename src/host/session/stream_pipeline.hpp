#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/host_options.hpp"

// The session's stream: the "corvane-pipeline" thread that alone builds and rebuilds it, and the
// switch to another display.
namespace corvane::host {

struct HostSession;

// The body of "corvane-pipeline": takes the stream switch's tickets and builds the stream for
// each (raising `stream_generation`, setting `awaiting_keyframe`, filling `stream`,
// `stream_description` and the switch timing's steps and first-frame mark); ends when the switch
// is closed, dropping the stream and the put-aside encoder.
void pipeline_thread_main(std::shared_ptr<HostSession> session);

// Opens the session's switch timing and has the stream rebuilt for that display.
void switch_display(HostSession& session, std::uint32_t display, bool force_centre, std::string_view reason);

// Reads the displays into the session and, for a client granted "displays", sends them as
// `displays` (`always`: even when nothing changed since the last list sent).
void send_display_list(HostSession& session, bool always);
// Goes back from the session's window-sized display to the one streamed before it and removes
// it; with `notify` the client hears `virtualDisplay` off.
void drop_window_sized_display(HostSession& session, bool notify);
// Queues `stream` with the running stream's description, when there is one.
void send_stream_update(HostSession& session);

}  // namespace corvane::host
