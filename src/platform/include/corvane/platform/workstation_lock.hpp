#pragma once

#include <memory>

#include "corvane/base/error.hpp"

// Locking the PC, so that nobody at the machine walks into a remote user's desktop: the
// session of the user at the console (from a service, which runs in a session of its own) or
// the process's own session, and the lock state of the process's session as the system tells it.
namespace corvane::platform {

enum class LockState {
    Locked,
    Unlocked,
    Unknown,  // the system could not tell
};

class WorkstationLock {
public:
    virtual ~WorkstationLock() = default;

    // Starts the system's lock command in the console user's session; it is not waited for.
    // "no one is signed in to lock it for ({})" when nobody is signed in at the console.
    virtual Status lock_console_session() = 0;
    // Locks the process's own session.
    virtual Status lock_own_session() = 0;
    virtual LockState session_lock_state() = 0;
};

// The machine's. An X server under test has no screen locker: every lock fails and the state
// cannot be told.
std::shared_ptr<WorkstationLock> system_workstation_lock();

}  // namespace corvane::platform
