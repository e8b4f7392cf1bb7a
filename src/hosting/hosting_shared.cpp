/*
 * Changes the shared view and the pending list, and tells the window. The setters for the set-up
 * state and the last message go through change_view, which compares the view before and after
 * under view_lock and calls wake_window once that lock is released. lay_pending_over takes no lock
 * itself, so a caller that passes the shared list must hold pending_lock.
 */
#include "hosting_shared.hpp"

namespace corvane::hosting {

namespace {

// Changes the view under its lock; wakes the window afterwards when the view is not what it was.
template <class Change>
void change_view(HostingShared& shared, Change change) {
    bool changed = false;
    {
        const std::lock_guard lock(shared.view_lock);
        const auto before = shared.view;
        change(shared.view);
        changed = !(before == shared.view);
    }
    if (changed) wake_window(shared);
}

}  // namespace

void wake_window(HostingShared& shared) {
    // Held during the callback, so the callback must not set a waker or wake the window itself:
    // that would lock the same mutex twice on one thread.
    const std::lock_guard lock(shared.waker_lock);
    if (shared.waker && *shared.waker) (*shared.waker)();
}

void set_setup_status(HostingShared& shared, SetupStatus status) {
    change_view(shared, [&](HostingState& view) { view.setup = std::move(status); });
}

void clear_hosting_error(HostingShared& shared) {
    change_view(shared, [](HostingState& view) { view.last_error.reset(); });
}

void record_hosting_error(HostingShared& shared, const Error& error) {
    change_view(shared, [&](HostingState& view) { view.last_error = error.chain_text() + "."; });
}

void finish_hosting_request(HostingShared& shared, const HostingRequest& request) {
    const std::lock_guard lock(shared.pending_lock);
    // Compares the value too, so finishing IdleMinutes 10 leaves a pending IdleMinutes 30 in
    // place.
    remove_pending_request(shared.pending, request);
}

bool is_pending_kind(const HostingRequest& request) {
    return std::holds_alternative<hosting_request::ForgetDevice>(request) ||
           std::holds_alternative<hosting_request::CoverScreens>(request) ||
           std::holds_alternative<hosting_request::LockWhenEnded>(request) ||
           std::holds_alternative<hosting_request::IdleMinutes>(request);
}

void lay_pending_over(HostSummary& summary, const std::vector<HostingRequest>& pending) {
    // Later entries win where two set the same field.
    for (const auto& request : pending) {
        if (const auto* forget = std::get_if<hosting_request::ForgetDevice>(&request)) {
            remove_device_from_list(summary.devices, forget->device_id);
        } else if (const auto* cover = std::get_if<hosting_request::CoverScreens>(&request)) {
            summary.cover_screens = cover->on;
        } else if (const auto* lock = std::get_if<hosting_request::LockWhenEnded>(&request)) {
            summary.lock_when_ended = lock->on;
        } else if (const auto* idle = std::get_if<hosting_request::IdleMinutes>(&request)) {
            summary.idle_minutes = idle->minutes;
        }
    }
}

}  // namespace corvane::hosting
