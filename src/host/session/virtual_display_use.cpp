/*
 * Passes size and off requests for the display to the session's services one at a time, under the
 * mutex of a function-local static that also records the last session to ask for a size. A release
 * compares that record with its caller before it turns anything off. Requests without a driver or
 * the needed service return before the lock is taken.
 */
#include "session/virtual_display_use.hpp"

#include <memory>
#include <mutex>

#include "corvane/base/log.hpp"
#include "session/host_session.hpp"

namespace corvane::host {

namespace {

struct DriverUse {
    // Held through each whole driver operation: the settings file and the device have one state.
    std::mutex mutex;
    // Weak, so the record never keeps a session alive; once the owner is destroyed, any session
    // may release the display.
    std::weak_ptr<const HostSession> owner;
};

DriverUse& driver_use() {
    static DriverUse use;
    return use;
}

// Compares ownership rather than locked pointers, so it still tells sessions apart after one has
// expired.
bool same_session(const std::weak_ptr<const HostSession>& a, const std::weak_ptr<const HostSession>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

Result<platform::Monitor> size_virtual_display(HostSession& session, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t refresh_hz) {
    if (!session.virtual_display_driver || !session.services->set_virtual_display_size) {
        return fail("no Virtual Display Driver");
    }
    DriverUse& use = driver_use();
    const std::lock_guard lock(use.mutex);
    use.owner = session.weak_from_this();
    return session.services->set_virtual_display_size(*session.virtual_display_driver, width, height, refresh_hz);
}

Status release_virtual_display(HostSession& session) {
    if (!session.virtual_display_driver || !session.services->virtual_display_off) return {};
    DriverUse& use = driver_use();
    const std::lock_guard lock(use.mutex);
    const std::weak_ptr<const HostSession> me = session.weak_from_this();
    if (!use.owner.expired() && !same_session(use.owner, me)) {
        log::info("corvane::virtual_display", "virtual display: left on for the session that uses it now");
        return {};
    }
    // Cleared before the driver call, so a failed turn-off leaves no owner and any session can try
    // again.
    use.owner.reset();
    return session.services->virtual_display_off(*session.virtual_display_driver);
}

}  // namespace corvane::host
