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

}  // namespace corvane::host
