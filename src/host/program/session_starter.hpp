#pragma once

#include <functional>
#include <memory>

#include "control/session_slot.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/link/link_session.hpp"
#include "session/host_options.hpp"

// How the run loop hands a new link session over: to whatever serves sessions in this build.
namespace corvane::host {

struct SessionStart {
    std::shared_ptr<link::LinkSession> link;
    std::shared_ptr<const HostOptions> options;
    std::shared_ptr<SessionSlot> session_slot;  // the run's; locked by the run loop during the start
    std::shared_ptr<SessionSlot> own;           // the session's own cell, filled by the run loop at once
    bool dry_run = false;                       // the input mode is dry-run
};

// Sets the session up and starts it; gives its handle, or nothing when it cannot be set up. At
// its end a session leaves the run's slot (leave_session_slot). Called with the slot locked:
// it must not wait for anything that takes the slot's lock.
using SessionStarter = std::function<std::shared_ptr<ControlSession>(SessionStart start)>;

// What serves sessions until this build has the host session: each session is logged, told
// "this host serves no sessions yet" in a `bye` and closed.
SessionStarter stand_in_session_starter(Runtime& runtime);

}  // namespace corvane::host
