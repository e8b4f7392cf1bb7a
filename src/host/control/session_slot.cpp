#include "control/session_slot.hpp"

namespace corvane::host {

std::shared_ptr<ControlSession> current_session(SessionSlot& slot) {
    const std::lock_guard lock(slot.mutex);
    return slot.session;
}

void leave_session_slot(SessionSlot& slot, SessionSlot& own) {
    // The run's slot first, as the run loop takes them: a session that ends while the run loop
    // still hands it over waits here until its own cell is filled.
    const std::lock_guard slot_lock(slot.mutex);
    std::shared_ptr<ControlSession> mine;
    {
        const std::lock_guard own_lock(own.mutex);
        mine = std::move(own.session);
    }
    if (mine && slot.session == mine) slot.session.reset();
}

}  // namespace corvane::host
