#pragma once

#include "corvane/client/client_event.hpp"
#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"

namespace corvane::client {

// Applies one event of the running session (every kind but Wake and Ended, which the event pump
// keeps) to the session's state: the host's welcome and the first requests that follow it, the
// stream, the video frames for the decoder, statistics, goodbye and notices.
void handle_host_event(SessionView& view, platform::WindowHost& host, ClientEvent event);

}  // namespace corvane::client
