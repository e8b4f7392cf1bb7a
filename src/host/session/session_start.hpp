#pragma once

#include <memory>
#include <optional>

#include "corvane/base/channel.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/link/link_session.hpp"
#include "session/host_options.hpp"
#include "session/host_session.hpp"
#include "session/session_services.hpp"

// A new link session becomes a host session: its record with its start values, its counts, the
// input nudge, its pipeline thread and its nine tasks.
namespace corvane::host {

// The receiving ends of a new session's queues, for the tasks that take from them.
struct SessionQueues {
    Receiver<ControlQueueItem> control;
    Receiver<SessionFrame> frames;
    Receiver<protocol::WindowPreviewRequest> window_previews;
};

struct NewHostSession {
    std::shared_ptr<HostSession> session;
    SessionQueues queues;
};

// The "No display" stand-in streamed from when the host has no display: 1920 x 1080 at 0,0,
// primary, id 0.
platform::Monitor placeholder_monitor();

// Whether the display is that stand-in rather than a display of this PC.
bool is_placeholder_monitor(const platform::Monitor& monitor);

// The display to stream first: the one the options name, else the first primary one, else the
// first, else the stand-in.
platform::Monitor choose_display(const std::vector<platform::Monitor>& displays, std::optional<std::uint32_t> named);

// The record of a new session with its start values, without tasks, threads or counts: the
// display list, the streamed display, the queues, the input front-end, the virtual display
// driver (unless the source is the test pattern), the client's name from the link and the bit
// rate control. `link` may be absent for tests of the session's parts.
NewHostSession new_host_session(Runtime& runtime, std::shared_ptr<link::LinkSession> link,
                                std::shared_ptr<const HostOptions> options,
                                std::shared_ptr<const SessionServices> services);

// Starts the session of a new link session: the record, the keep-awake and privacy counts, the
// input nudge, "corvane-pipeline" and the nine tasks on `runtime`. None when the link's events
// were taken before. The run loop holds `slot.session_slot`'s lock around the call.
std::shared_ptr<HostSession> start_host_session(Runtime& runtime, std::shared_ptr<link::LinkSession> link,
                                                std::shared_ptr<const HostOptions> options, SessionSlotHandles slot,
                                                std::shared_ptr<const SessionServices> services);

}  // namespace corvane::host
