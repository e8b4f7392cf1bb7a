#include "corvane/platform/workstation_lock.hpp"

namespace corvane::platform {
namespace {

// The host's X server (Xvfb) runs no screen locker and no login manager: there is nothing that
// could lock it, and saying it was locked would be a lie.
class NoWorkstationLock final : public WorkstationLock {
public:
    Status lock_console_session() override { return fail("this X display has no screen locker"); }
    Status lock_own_session() override { return fail("this X display has no screen locker"); }
    LockState session_lock_state() override { return LockState::Unknown; }
};

}  // namespace

std::shared_ptr<WorkstationLock> system_workstation_lock() {
    static const auto lock = std::make_shared<NoWorkstationLock>();
    return lock;
}

}  // namespace corvane::platform
