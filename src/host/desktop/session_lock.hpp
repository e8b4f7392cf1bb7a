#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/base/timer.hpp"
#include "corvane/platform/workstation_lock.hpp"
#include "desktop/privacy_state.hpp"

// When the last remote session ends the host can lock the PC, so that nobody at the machine
// walks into the remote user's desktop. A lock is owed when the ending session's client asked
// for the privacy screen, when the "locked when a session ends" choice is on, or when an earlier
// lock is still owed. It comes 1.5 seconds after the session's end on the thread "corvane-lock",
// unless a new session began meanwhile; a failed lock stays owed, and a host that shuts down with
// a lock owed locks at once. A failure is kept as a text for the control pipe's state.
namespace corvane::host {

struct LockTimes {
    // Long enough for a client that reconnects at once to take the session's place.
    Clock::duration delay = std::chrono::milliseconds(1500);
    Clock::duration confirm_pause = std::chrono::milliseconds(300);
    int confirm_rounds = 10;
};

enum class LockOutcome {
    Locked,
    NotConfirmed,  // asked and not refused, but the system could not tell whether it locked
    Failed,
};

class SessionLock {
public:
    struct Ports {
        std::shared_ptr<platform::WorkstationLock> lock;
        // A service's host locks the console user's session rather than its own.
        std::function<bool()> runs_as_local_system;
        std::function<void(Clock::duration)> sleep;
        // The local time as "HH:MM", for the problem text.
        std::function<std::string()> local_time;
    };

    SessionLock(std::shared_ptr<PrivacyState> privacy, Ports ports, LockTimes times = {});
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    // At a session's end, after the session counts went down. `asked_covers`: the session's
    // privacy-screen request stood; `no_successor`: no new session took its place.
    void privacy_session_ended(bool dry_run, bool asked_covers, bool no_successor);

    // Once, as the host shuts down, after the running session was told; `covers_asked`: any
    // session's request stood then.
    void privacy_host_shutdown(bool dry_run, bool had_session, bool covers_asked);

    // Locks now and confirms it.
    LockOutcome lock_after_session();

    // The last lock failure for people: "Could not lock this PC at {}".
    std::optional<std::string> current_privacy_problem() const;

    bool lock_owed() const;
    std::uint64_t lock_generation() const;
    // Lock threads are never joined; tests wait for them to end.
    void wait_for_lock_threads() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The process's, over the process's privacy choices and the machine's lock.
SessionLock& session_lock();

void privacy_session_ended(bool dry_run, bool asked_covers, bool no_successor);
void privacy_host_shutdown(bool dry_run, bool had_session, bool covers_asked);
std::optional<std::string> current_privacy_problem();

}  // namespace corvane::host
