/*
 * Locks the PC after the last session ends or when the host shuts down, and remembers a lock as
 * owed until the PC has been seen locked. The end of a session marks the lock owed and starts a
 * detached thread, which waits, checks that the lock is still called for, requests it and polls
 * for the result. A shut-down does the request and the polling at once on the calling thread. Both
 * work on one Shared block, whose atomics and small mutexes let the threads meet without a common
 * lock.
 */
#include "desktop/session_lock.hpp"

#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/platform/accounts.hpp"
#include "desktop/privacy_covers.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {

// Owned jointly by the SessionLock and its lock threads, so a detached thread can still use it
// after the SessionLock is gone.
struct SessionLock::Shared {
    std::shared_ptr<PrivacyState> privacy;
    Ports ports;
    LockTimes times;

    // Set when a session's end calls for a lock. Cleared once the PC is seen locked, or when a dry
    // run has logged what it would do.
    std::atomic<bool> lock_owed{false};
    std::atomic<bool> shutting_down{false};
    // Counts the lock threads asked for; a thread whose number is no longer the latest gives up
    // after its delay.
    std::atomic<std::uint64_t> generation{0};

    mutable std::mutex problem_mutex;  // held only to copy or replace the text
    std::optional<std::string> problem;

    mutable std::mutex threads_mutex;
    mutable std::condition_variable threads_ended;
    int threads_running = 0;
};

namespace {

using Shared = SessionLock::Shared;

// Under the system account the console session is tried first, otherwise only the host's own. One
// success is enough; when both fail, the error carries both reasons.
Status request_lock(Shared& shared) {
    if (!shared.ports.runs_as_local_system()) return shared.ports.lock->lock_own_session();
    auto console = shared.ports.lock->lock_console_session();
    if (console) return {};
    // Nobody signed in, or the lock command would not start there: the host's own session is
    // the next best.
    auto own = shared.ports.lock->lock_own_session();
    if (own) return {};
    return fail("{}; then {}", console.error().chain_text(), own.error().chain_text());
}

void set_problem(Shared& shared) {
    const std::lock_guard lock(shared.problem_mutex);
    shared.problem = fmt::format("Could not lock this PC at {}", shared.ports.local_time());
}

LockOutcome lock_after_session(Shared& shared) {
    if (auto requested = request_lock(shared); !requested) {
        log::warn(kPrivacyLog, "privacy: could not lock this PC: {}", requested.error());
        set_problem(shared);
        return LockOutcome::Failed;
    }
    // The lock screen takes a moment to come up; up to about 3 seconds.
    auto state = platform::LockState::Unknown;
    // Stops at the first Locked; otherwise the last reading decides, so Unlocked followed by
    // Unknown ends as not confirmed.
    for (int round = 0; round < shared.times.confirm_rounds; ++round) {
        shared.ports.sleep(shared.times.confirm_pause);
        state = shared.ports.lock->session_lock_state();
        if (state == platform::LockState::Locked) break;
    }
    switch (state) {
        case platform::LockState::Locked: {
            log::info(kPrivacyLog, "privacy: the session ended; this PC is locked");
            // A confirmed lock also clears the problem left by an earlier failed attempt.
            const std::lock_guard lock(shared.problem_mutex);
            shared.problem.reset();
            return LockOutcome::Locked;
        }
        case platform::LockState::Unlocked:
            log::warn(kPrivacyLog, "privacy: asked the desktop to lock this PC, but it is not locked");
            set_problem(shared);
            return LockOutcome::Failed;
        case platform::LockState::Unknown:
            break;
    }
    // Not seen locked is not locked: the lock stays owed and an earlier problem stands.
    log::warn(kPrivacyLog, "privacy: asked the desktop to lock this PC, but whether it is locked could not be told");
    return LockOutcome::NotConfirmed;
}

void lock_thread_main(const std::shared_ptr<Shared>& shared, std::uint64_t generation, bool dry_run) {
    shared->ports.sleep(shared->times.delay);
    // Everything may have changed during the delay. If a thread started as number 4 wakes and the
    // generation is 5, a later session's end has its own thread and this one leaves. The shut-down
    // does the locking itself, and a lock no longer owed needs none.
    if (shared->generation != generation || shared->shutting_down || !shared->lock_owed) return;
    if (shared->privacy->live_sessions > 0) {
        log::info(kPrivacyLog, "privacy: a new session began: this PC is not locked until the last session ends");
        // The lock stays owed, so the end of the new session leads to a lock even if that session
        // did not ask for one.
        return;
    }
    if (dry_run) {
        log::info(kPrivacyLog, "privacy: the session ended; this PC would be locked now (not with --input dry-run)");
        shared->lock_owed = false;
        return;
    }
    // A failed or unconfirmed lock stays owed, for the next session's end or the shut-down to try
    // again.
    if (lock_after_session(*shared) == LockOutcome::Locked) shared->lock_owed = false;
}

void start_lock_thread(const std::shared_ptr<Shared>& shared, std::uint64_t generation, bool dry_run) {
    {
        const std::lock_guard lock(shared->threads_mutex);
        // Counted before the thread exists, so `wait_for_lock_threads` cannot see 0 between the
        // start and the thread's first step. `ended` takes it back, on the thread or here when the
        // start fails.
        shared->threads_running += 1;
    }
    const auto ended = [shared] {
        const std::lock_guard lock(shared->threads_mutex);
        shared->threads_running -= 1;
        shared->threads_ended.notify_all();
    };
    try {
        start_thread("corvane-lock", [shared, generation, dry_run, ended] {
            lock_thread_main(shared, generation, dry_run);
            ended();
        }).detach();
    } catch (const std::system_error&) {
        // The lock stays owed: the next session's end or the shut-down tries again.
        ended();
    }
}

std::string local_hour_and_minute() {
    return fmt::format("{:%H:%M}", fmt::localtime(std::time(nullptr)));
}

}  // namespace

SessionLock::SessionLock(std::shared_ptr<PrivacyState> privacy, Ports ports, LockTimes times)
    : shared_(std::make_shared<Shared>()) {
    shared_->privacy = std::move(privacy);
    shared_->ports = std::move(ports);
    shared_->times = times;
}

void SessionLock::privacy_session_ended(bool dry_run, bool asked_covers, bool no_successor) {
    const bool owed = shared_->lock_owed;
    const bool when_ended = shared_->privacy->settings_in_force().lock_when_ended;
    // Any one reason is enough: the client asked for covers, an earlier lock is still owed, or the
    // settings say so.
    if (!asked_covers && !owed && !when_ended) return;
    if (shared_->shutting_down) return;
    // Marked before the successor is looked at, so a session that is replaced passes its lock on
    // to the one that follows.
    shared_->lock_owed = true;
    if (!no_successor) {
        log::info(kPrivacyLog, "privacy: a new session took its place: this PC is not locked until the last session ends");
        return;
    }
    // The new number goes to this thread and makes the ones still waiting out their delay stale,
    // so only the latest goes on to lock.
    start_lock_thread(shared_, ++shared_->generation, dry_run);
}

void SessionLock::privacy_host_shutdown(bool dry_run, bool had_session, bool covers_asked) {
    // Set first, so that waiting lock threads give up and sessions ending from now on start no
    // more of them.
    shared_->shutting_down = true;
    // An owed lock is carried out whether or not a session is running. Without one, there must be
    // a session and either its client's request or the setting.
    if (!shared_->lock_owed) {
        if (!had_session) return;
        if (!covers_asked && !shared_->privacy->settings_in_force().lock_when_ended) return;
    }
    if (!dry_run) {
        // Runs without the delay and blocks the caller through the request and the confirming
        // rounds.
        if (lock_after_session() == LockOutcome::Locked) shared_->lock_owed = false;
        return;
    }
    log::info(kPrivacyLog, "privacy: the host is shutting down {}; this PC would be locked now (not with --input dry-run)",
              had_session ? "in a session" : "with a lock owed");
    shared_->lock_owed = false;
}

// The `host::` is needed: the plain name would find this member again and not the function above.
LockOutcome SessionLock::lock_after_session() { return host::lock_after_session(*shared_); }

std::optional<std::string> SessionLock::current_privacy_problem() const {
    const std::lock_guard lock(shared_->problem_mutex);
    return shared_->problem;
}

bool SessionLock::lock_owed() const { return shared_->lock_owed; }

std::uint64_t SessionLock::lock_generation() const { return shared_->generation; }

// Returns at once when no lock thread is running; otherwise waits through their delays and
// confirming rounds.
void SessionLock::wait_for_lock_threads() const {
    std::unique_lock lock(shared_->threads_mutex);
    shared_->threads_ended.wait(lock, [this] { return shared_->threads_running == 0; });
}

SessionLock& session_lock() {
    // Asking for the covers here builds them first if need be, so both parts share one
    // PrivacyState.
    static SessionLock instance(privacy_covers().shared_state(),
                                SessionLock::Ports{platform::system_workstation_lock(), platform::is_system_account,
                                                   [](Clock::duration pause) { std::this_thread::sleep_for(pause); },
                                                   local_hour_and_minute});
    return instance;
}

void privacy_session_ended(bool dry_run, bool asked_covers, bool no_successor) {
    session_lock().privacy_session_ended(dry_run, asked_covers, no_successor);
}

void privacy_host_shutdown(bool dry_run, bool had_session, bool covers_asked) {
    session_lock().privacy_host_shutdown(dry_run, had_session, covers_asked);
}

std::optional<std::string> current_privacy_problem() { return session_lock().current_privacy_problem(); }

}  // namespace corvane::host
