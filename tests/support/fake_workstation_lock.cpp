/*
 * Simulates locking a PC with one locked flag that both lock calls set and session_lock_state
 * reports. Each of these three calls is counted before its configured outcome is applied, so
 * failed attempts show up in the counters too. A mutex guards the flag, the settings and the
 * counters.
 */
#include "support/fake_workstation_lock.hpp"

namespace corvane::test {

void FakeWorkstationLock::set_console_error(std::optional<std::string> error) {
    const std::lock_guard lock(mutex_);
    console_error_ = std::move(error);
}

void FakeWorkstationLock::set_own_error(std::optional<std::string> error) {
    const std::lock_guard lock(mutex_);
    own_error_ = std::move(error);
}

void FakeWorkstationLock::set_locks_ignored(bool ignored) {
    const std::lock_guard lock(mutex_);
    ignored_ = ignored;
}

void FakeWorkstationLock::set_state_unreadable(bool unreadable) {
    const std::lock_guard lock(mutex_);
    unreadable_ = unreadable;
}

void FakeWorkstationLock::unlock() {
    const std::lock_guard lock(mutex_);
    // Clears only the flag; the counters and configured errors carry on.
    locked_ = false;
}

bool FakeWorkstationLock::locked() const {
    const std::lock_guard lock(mutex_);
    // Gives the real flag without counting a read, even while session_lock_state reports Unknown.
    return locked_;
}

int FakeWorkstationLock::console_locks() const {
    const std::lock_guard lock(mutex_);
    return console_locks_;
}

int FakeWorkstationLock::own_locks() const {
    const std::lock_guard lock(mutex_);
    return own_locks_;
}

int FakeWorkstationLock::state_reads() const {
    const std::lock_guard lock(mutex_);
    return state_reads_;
}

Status FakeWorkstationLock::lock_console_session() {
    const std::lock_guard lock(mutex_);
    console_locks_ += 1;
    // A configured error leaves the flag as it was, so a PC that is already locked stays locked.
    if (console_error_) return fail(*console_error_);
    // An ignored request still returns without an error; only the lock state shows that nothing
    // happened.
    if (!ignored_) locked_ = true;
    return {};
}

Status FakeWorkstationLock::lock_own_session() {
    const std::lock_guard lock(mutex_);
    own_locks_ += 1;
    if (own_error_) return fail(*own_error_);
    if (!ignored_) locked_ = true;
    return {};
}

platform::LockState FakeWorkstationLock::session_lock_state() {
    const std::lock_guard lock(mutex_);
    state_reads_ += 1;
    if (unreadable_) return platform::LockState::Unknown;
    return locked_ ? platform::LockState::Locked : platform::LockState::Unlocked;
}

}  // namespace corvane::test
