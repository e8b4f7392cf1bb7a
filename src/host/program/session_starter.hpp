#pragma once

#include <functional>
#include <memory>

#include "control/control_ports.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/link/link_session.hpp"
#include "session/host_options.hpp"
#include "session/host_session.hpp"

// How the run loop hands a new link session over, and how the control pipe sees the current one.
namespace corvane::host {

struct SessionStart {
    std::shared_ptr<link::LinkSession> link;
    std::shared_ptr<const HostOptions> options;
    std::shared_ptr<SessionSlot> session_slot;  // the run's; locked by the run loop during the start
    std::shared_ptr<SessionSlot> own;           // the session's own cell, filled by the run loop at once
    bool dry_run = false;                       // the input mode is dry-run
};

// Sets the session up and starts it; gives its handle, or nothing when it cannot be set up. At
// its end a session leaves the run's slot when the slot still holds it. Called with the slot
// locked: it must not wait for anything that takes the slot's lock.
using SessionStarter = std::function<std::shared_ptr<HostSession>(SessionStart start)>;

// The host session (start_host_session) with the process's services.
SessionStarter host_session_starter(Runtime& runtime);

// A copy of the handle in the slot, taken under its lock.
std::shared_ptr<HostSession> current_session(SessionSlot& slot);

// The session as the control pipe sees it: its record, its status line, its goodbye.
std::shared_ptr<ControlSession> control_session(std::shared_ptr<HostSession> session);

}  // namespace corvane::host
