#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "corvane/platform/workstation_lock.hpp"

namespace corvane::test {

// A PC's lock in memory: locks a test lets fail, a lock state that follows them (or that cannot
// be read, or that a lock does not reach), and a count of every call.
class FakeWorkstationLock final : public platform::WorkstationLock {
public:
    void set_console_error(std::optional<std::string> error);
    void set_own_error(std::optional<std::string> error);
    // The system takes lock requests but the PC stays unlocked.
    void set_locks_ignored(bool ignored);
    // The lock state cannot be read.
    void set_state_unreadable(bool unreadable);
    void unlock();  // someone signs in again

    bool locked() const;
    int console_locks() const;
    int own_locks() const;
    int state_reads() const;

    Status lock_console_session() override;
    Status lock_own_session() override;
    platform::LockState session_lock_state() override;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> console_error_;
    std::optional<std::string> own_error_;
    bool ignored_ = false;
    bool unreadable_ = false;
    bool locked_ = false;
    int console_locks_ = 0;
    int own_locks_ = 0;
    int state_reads_ = 0;
};

}  // namespace corvane::test
