#pragma once

#include <memory>
#include <mutex>

#include "control/control_ports.hpp"

namespace corvane::host {

// The run's one current session, or nothing. The run loop holds the lock for the whole start
// of a new session, so the control pipe never sees a half-made one; each session also gets a
// cell of the same kind holding its own handle, to know at its end whether it is still the
// current one.
struct SessionSlot {
    std::mutex mutex;
    std::shared_ptr<ControlSession> session{};
};

// A copy of the handle in the slot, taken under its lock.
std::shared_ptr<ControlSession> current_session(SessionSlot& slot);

// At a session's end: empties the run's slot when it still holds the handle in the session's
// own cell (a newer session may have taken its place), and empties the own cell.
void leave_session_slot(SessionSlot& slot, SessionSlot& own);

}  // namespace corvane::host
