/*
 * Checks when SessionLock locks the PC after a session, with the desktop, the pauses and the time
 * of day replaced through its ports. A session's end can leave a lock owed and start a thread that
 * pauses and then locks, unless a new session, a newer thread or a shutdown got in between. The
 * tests wait until that pause has begun, change the shared PrivacyState or call the lock again,
 * and then let the pause end and wait for the threads. Results are read from the fake lock's
 * counters, the owed flag, the problem text and the captured log.
 */
#include <gtest/gtest.h>

#include "corvane/base/thread_name.hpp"
#include "desktop/privacy_control.hpp"
#include "desktop/session_lock.hpp"
#include "support/log_capture.hpp"
#include "support/fake_workstation_lock.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Pauses that last until the test lets them end; a pause of nothing ends at once.
class ManualSleeper {
public:
    // Gives each pause the next ticket and blocks until that ticket is released or the sleeper is
    // open. One condition variable serves both sides, so the notice here wakes a test that waits
    // for the pause to begin.
    void sleep(Clock::duration duration) {
        // Pauses of nothing leave before they are counted, so they appear neither in the durations
        // nor in the count the tests wait for.
        if (duration == Clock::duration::zero()) return;
        std::unique_lock lock(mutex_);
        const int ticket = ++issued_;
        durations_.push_back(duration);
        names_.push_back(current_thread_name());
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || released_ >= ticket; });
    }

    // Waits until `count` pauses have begun in all.
    void wait_for_pauses(int count) {
        // The count runs from the sleeper's creation and includes pauses that have ended. There is
        // no time limit: if too few pauses begin, the test hangs here.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return issued_ >= count; });
    }

    void release_all() {
        const std::lock_guard lock(mutex_);
        // Covers only the tickets issued so far; a pause that begins later gets a higher one and
        // blocks again.
        released_ = issued_;
        changed_.notify_all();
    }

    // Pauses begun and to come end at once until `close`.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        const std::lock_guard lock(mutex_);
        open_ = false;
        // A sleeper woken by `open` may not have looked at the flag yet. Releasing all issued
        // tickets lets it still leave after the flag is down; without this it would go back to
        // waiting.
        released_ = issued_;
    }

    // Hands out a copy made under the mutex, as lock threads may still be adding entries.
    std::vector<Clock::duration> durations() const {
        const std::lock_guard lock(mutex_);
        return durations_;
    }
    std::vector<std::string> names() const {
        const std::lock_guard lock(mutex_);
        return names_;
    }

private:
    // Guards all fields below; mutable so that the const readers can take it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int issued_ = 0;
    // The highest ticket allowed to end, at most `issued_`.
    int released_ = 0;
    bool open_ = false;
    std::vector<Clock::duration> durations_;
    std::vector<std::string> names_;
};

constexpr const char* kLocked = "INFO corvane::privacy: privacy: the session ended; this PC is locked";
constexpr const char* kNewSessionBegan =
    "INFO corvane::privacy: privacy: a new session began: this PC is not locked until the last session ends";

// Gives each test a SessionLock on fake ports, with threads that move on only when the test lets
// them.
class SessionLockTest : public ::testing::Test {
protected:
    // The 1500 ms are the pause that the tests see in the sleeper, and 10 is how often the state
    // is read before a lock that does not show is given up.
    SessionLockTest() : lock_(privacy_, ports(), LockTimes{1500ms, 0ms, 10}) {}
    // Runs before any member is destroyed, so a thread left in its pause can finish while the
    // sleeper and the fake it uses still exist.
    ~SessionLockTest() override { finish_lock_threads(); }

    // The ports look at the fixture when they are called, not when they are made, so a test may
    // change `local_system_` later. The fixed time makes the problem text predictable.
    SessionLock::Ports ports() {
        return SessionLock::Ports{fake_, [this] { return local_system_.load(); },
                                  [this](Clock::duration pause) { sleeper_.sleep(pause); }, [] { return "09:05"; }};
    }

    void set_lock_when_ended(bool on) {
        // The settings are shared with the code under test, so they are changed under their own
        // mutex.
        const std::lock_guard lock(privacy_->settings_mutex);
        privacy_->settings.lock_when_ended = on;
    }

    // A session ends with no successor and its lock thread runs to its end.
    void end_and_wait(bool asked_covers) {
        // The arguments are dry run, whether covers were asked for, and whether no other session
        // took this one's place.
        lock_.privacy_session_ended(false, asked_covers, true);
        finish_lock_threads();
    }
    // The order matters: waiting before the sleeper is open would block on a paused thread, and
    // leaving it open would let the next test step miss its pause.
    void finish_lock_threads() {
        sleeper_.open();
        lock_.wait_for_lock_threads();
        sleeper_.close();
    }

    Lines lines() const { return log_.targeted_lines(); }

    test::LogCapture log_;
    std::shared_ptr<PrivacyState> privacy_ = std::make_shared<PrivacyState>();
    std::shared_ptr<test::FakeWorkstationLock> fake_ = std::make_shared<test::FakeWorkstationLock>();
    ManualSleeper sleeper_;
    // Atomic because the port may read it on a lock thread while the test owns the variable.
    std::atomic<bool> local_system_{false};
    // Declared last, so it is built after the state, the fake and the sleeper its ports use, and
    // destroyed before them.
    SessionLock lock_;
};

// A generation still at 0 shows that no lock thread was started at all, not just that none locked.
TEST_F(SessionLockTest, WithNothingAskedASessionsEndChangesNothing) {
    lock_.privacy_session_ended(false, false, true);
    lock_.wait_for_lock_threads();
    EXPECT_FALSE(lock_.lock_owed());
    EXPECT_EQ(lock_.lock_generation(), 0u);
    EXPECT_EQ(fake_->own_locks(), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SessionLockTest, APrivacyScreenRequestLocksThePcOneAndAHalfSecondsAfterTheEnd) {
    lock_.privacy_session_ended(false, true, true);
    // Only once the pause has begun is it certain that the thread is waiting, so the two checks
    // that follow look at the middle of the wait.
    sleeper_.wait_for_pauses(1);
    EXPECT_TRUE(lock_.lock_owed());
    EXPECT_EQ(fake_->own_locks(), 0);
    finish_lock_threads();
    EXPECT_TRUE(fake_->locked());
    EXPECT_FALSE(lock_.lock_owed());
    EXPECT_FALSE(lock_.current_privacy_problem());
    // One entry means that reading the state after the lock added no pause of its own.
    EXPECT_EQ(sleeper_.durations(), std::vector<Clock::duration>{1500ms});
    EXPECT_EQ(sleeper_.names(), Lines{"corvane-lock"});
    EXPECT_EQ(lines(), Lines{kLocked});
}

// The session itself asked for no covers, so the setting alone must bring the lock about.
TEST_F(SessionLockTest, TheChoiceToLockWhenEndedOwesALockToo) {
    set_lock_when_ended(true);
    end_and_wait(false);
    EXPECT_EQ(fake_->own_locks(), 1);
}

TEST_F(SessionLockTest, ANewSessionWithinTheWaitPutsTheLockOffUntilTheLastSessionEnds) {
    lock_.privacy_session_ended(false, true, true);
    sleeper_.wait_for_pauses(1);
    // Set while the thread is paused: it looks for live sessions after the pause, finds one and
    // leaves the lock owed.
    privacy_->live_sessions = 1;
    finish_lock_threads();
    EXPECT_EQ(fake_->own_locks(), 0);
    EXPECT_TRUE(lock_.lock_owed());
    EXPECT_EQ(lines(), Lines{kNewSessionBegan});

    // The second session asked for nothing: the lock is still owed from the first.
    privacy_->live_sessions = 0;
    end_and_wait(false);
    EXPECT_EQ(fake_->own_locks(), 1);
    EXPECT_EQ(lines(), (Lines{kNewSessionBegan, kLocked}));
}

// With a successor in place the debt is noted but no thread starts, so the generation stays at 0.
TEST_F(SessionLockTest, ASessionReplacedAtOnceStartsNoLockThread) {
    lock_.privacy_session_ended(false, true, false);
    lock_.wait_for_lock_threads();
    EXPECT_EQ(lock_.lock_generation(), 0u);
    EXPECT_TRUE(lock_.lock_owed());
    EXPECT_EQ(lines(), Lines{"INFO corvane::privacy: privacy: a new session took its place: this PC is not locked "
                             "until the last session ends"});
}

// Each end raises the generation, and a thread whose generation is no longer the latest stands
// down without a log line. This holds whichever of the two wakes first.
TEST_F(SessionLockTest, OfTwoLockThreadsOnlyTheNewerLocks) {
    lock_.privacy_session_ended(false, true, true);
    lock_.privacy_session_ended(false, true, true);
    sleeper_.wait_for_pauses(2);
    EXPECT_EQ(lock_.lock_generation(), 2u);
    finish_lock_threads();
    EXPECT_EQ(fake_->own_locks(), 1);
    EXPECT_EQ(lines(), Lines{kLocked});
}

TEST_F(SessionLockTest, DryRunLogsTheWouldBeLockOnceAndOwesNothing) {
    lock_.privacy_session_ended(true, true, true);
    finish_lock_threads();
    // An end that is not a dry run and asks for nothing: it would lock the PC if the dry run had
    // left a lock owed.
    end_and_wait(false);
    EXPECT_EQ(fake_->own_locks(), 0);
    EXPECT_FALSE(lock_.lock_owed());
    EXPECT_EQ(lines(), Lines{"INFO corvane::privacy: privacy: the session ended; this PC would be locked now (not with "
                             "--input dry-run)"});
}

TEST_F(SessionLockTest, AHostShuttingDownDuringTheWaitLocksAtOnceAndTheThreadStandsDown) {
    lock_.privacy_session_ended(false, true, true);
    sleeper_.wait_for_pauses(1);
    // Locks on the calling thread, so the count can be checked right away while the lock thread is
    // still in its pause.
    lock_.privacy_host_shutdown(false, false, false);
    EXPECT_EQ(fake_->own_locks(), 1);
    EXPECT_FALSE(lock_.lock_owed());
    finish_lock_threads();
    EXPECT_EQ(fake_->own_locks(), 1);
    // After the shut-down began, no session's end starts a thread.
    lock_.privacy_session_ended(false, true, true);
    // Still the 1 from the first end; a second thread would have made it 2.
    EXPECT_EQ(lock_.lock_generation(), 1u);
}

// Each case builds its own state, fake and lock, so nothing owed carries over. Covers asked for
// and the choice to lock count only if there was a session, which is why the first case has both
// set and still locks nothing.
TEST_F(SessionLockTest, AShutdownLocksOnlyWhatIsOwedOrCalledFor) {
    struct Case {
        const char* what;
        bool owed, dry_run, had_session, covers_asked, lock_when_ended;
        int locks;
        // The last log line expected, or none when the shutdown must stay silent.
        std::optional<std::string> line;
    };
    const std::string would_lock = "INFO corvane::privacy: privacy: the host is shutting down ";
    const Case cases[] = {
        {"nothing", false, false, false, true, true, 0, std::nullopt},
        {"a session that asked nothing", false, false, true, false, false, 0, std::nullopt},
        {"a session that asked for covers", false, false, true, true, false, 1, kLocked},
        {"a session and the choice", false, false, true, false, true, 1, kLocked},
        {"a lock owed", true, false, false, false, false, 1, kLocked},
        {"dry-run in a session", false, true, true, true, false, 0,
         would_lock + "in a session; this PC would be locked now (not with --input dry-run)"},
        {"dry-run with a lock owed", true, true, false, false, false, 0,
         would_lock + "with a lock owed; this PC would be locked now (not with --input dry-run)"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        auto privacy = std::make_shared<PrivacyState>();
        privacy->settings.lock_when_ended = c.lock_when_ended;
        auto fake = std::make_shared<test::FakeWorkstationLock>();
        // The pause does nothing here, so the lock's default times cost the test no waiting.
        SessionLock lock(privacy, SessionLock::Ports{fake, [] { return false; }, [](Clock::duration) {},
                                                     [] { return "09:05"; }});
        if (c.owed) {
            // A replaced session leaves its lock owed.
            lock.privacy_session_ended(false, true, false);
        }
        lock.privacy_host_shutdown(c.dry_run, c.had_session, c.covers_asked);
        EXPECT_EQ(fake->own_locks(), c.locks) << c.what;
        // Holds for dry runs too: the debt is dropped even though nothing was locked.
        EXPECT_FALSE(lock.lock_owed()) << c.what;
        const auto all = log.targeted_lines();
        if (c.line) {
            ASSERT_FALSE(all.empty()) << c.what;
            EXPECT_EQ(all.back(), *c.line) << c.what;
        } else {
            // Setting up an owed lock logs one line of its own, which is not the shutdown's.
            EXPECT_EQ(all.size(), c.owed ? 1u : 0u) << c.what;
        }
    }
}

// Run as the local system, the host first tries to lock the console user's session; its own
// session is only the second choice, taken when the first attempt fails.
TEST_F(SessionLockTest, AServicesHostLocksTheConsoleUserAndFallsBackToItsOwnSession) {
    local_system_ = true;
    end_and_wait(true);
    EXPECT_EQ(fake_->console_locks(), 1);
    EXPECT_EQ(fake_->own_locks(), 0);

    // Clears the first lock, so that `locked` further down can only come from the fallback.
    fake_->unlock();
    fake_->set_console_error("no one is signed in to lock it for (The specified session does not exist. (os error 7022))");
    end_and_wait(true);
    EXPECT_EQ(fake_->own_locks(), 1);
    EXPECT_TRUE(fake_->locked());
    EXPECT_FALSE(lock_.current_privacy_problem());
}

// With both ways failing, the warning joins the two reasons with `; then`, in the order they were
// tried. The problem text carries only the time, and it stays until a lock succeeds.
TEST_F(SessionLockTest, AFailedLockStaysOwedAndLeavesAProblemThatTheNextLockClears) {
    local_system_ = true;
    fake_->set_console_error("no one is signed in to lock it for (The specified session does not exist. (os error 7022))");
    fake_->set_own_error("Access is denied. (os error 5)");
    end_and_wait(true);
    EXPECT_TRUE(lock_.lock_owed());
    EXPECT_EQ(lock_.current_privacy_problem(), "Could not lock this PC at 09:05");
    EXPECT_EQ(lines(), Lines{"WARN corvane::privacy: privacy: could not lock this PC: no one is signed in to lock it for "
                             "(The specified session does not exist. (os error 7022)); then Access is denied. (os "
                             "error 5)"});

    fake_->set_own_error(std::nullopt);
    end_and_wait(false);  // owed from before
    EXPECT_FALSE(lock_.lock_owed());
    EXPECT_FALSE(lock_.current_privacy_problem());
}

// The request itself succeeds here, but the state never changes. After ten reads that counts as a
// failure, with the same owed lock and problem as a refused request.
TEST_F(SessionLockTest, ALockTheSystemTakesButNeverShowsIsAFailure) {
    fake_->set_locks_ignored(true);
    end_and_wait(true);
    EXPECT_EQ(fake_->state_reads(), 10);
    EXPECT_TRUE(lock_.lock_owed());
    EXPECT_EQ(lock_.current_privacy_problem(), "Could not lock this PC at 09:05");
    EXPECT_EQ(lines(), Lines{"WARN corvane::privacy: privacy: asked the desktop to lock this PC, but it is not locked"});
}

TEST_F(SessionLockTest, ALockWhoseStateCannotBeReadIsNotConfirmedAndNotCountedAsDone) {
    // An earlier failure stands as the problem.
    fake_->set_own_error("Access is denied. (os error 5)");
    end_and_wait(true);
    ASSERT_EQ(lock_.current_privacy_problem(), "Could not lock this PC at 09:05");

    fake_->set_own_error(std::nullopt);
    fake_->set_state_unreadable(true);
    // Called straight on the test's thread, without a pause, to see the outcome that a lock thread
    // would keep to itself.
    EXPECT_EQ(lock_.lock_after_session(), LockOutcome::NotConfirmed);
    end_and_wait(false);
    // Three requests: the refused one, the direct call and the one from the lock thread. Only the
    // last two went on to read the state, ten times each, which makes 20.
    EXPECT_EQ(fake_->own_locks(), 3);
    EXPECT_EQ(fake_->state_reads(), 20);
    EXPECT_TRUE(lock_.lock_owed());
    // An unconfirmed lock neither clears the earlier problem nor counts as done, so the debt stays
    // as well.
    EXPECT_EQ(lock_.current_privacy_problem(), "Could not lock this PC at 09:05");
    for (const auto& line : lines()) EXPECT_NE(line, kLocked);
    EXPECT_EQ(lines().back(), "WARN corvane::privacy: privacy: asked the desktop to lock this PC, but whether it is locked "
                              "could not be told");
}

// The control is built on the same lock that failed, so its problem text must pass through
// unchanged, and applied settings must read back as the ones in force.
TEST_F(SessionLockTest, TheControlPipeSeesTheProblemAndTheChoices) {
    SettingsFile file;
    PrivacyCovers covers(PrivacyCovers::Ports{platform::system_cover_windows(),
                                              [] { return Result<std::vector<platform::Monitor>>(); }, "", &file,
                                              platform::capture_exclusion});
    HostPrivacyControl control(covers, lock_);
    fake_->set_own_error("Access is denied. (os error 5)");
    end_and_wait(true);
    EXPECT_EQ(control.current_privacy_problem(), "Could not lock this PC at 09:05");
    control.apply_privacy_settings({false, true, 30});
    EXPECT_EQ(control.settings_in_force(), (Settings{false, true, 30}));
    EXPECT_FALSE(control.covers_supported());
}

// Uses the real platform lock instead of the fake. Both requests fail, and the state is unknown
// rather than unlocked, so it is not mistaken for proof that the PC is open.
TEST(SessionLockOfThisMachine, AnXServerHasNoLockAndItsStateCannotBeTold) {
    const auto lock = platform::system_workstation_lock();
    EXPECT_FALSE(lock->lock_own_session());
    EXPECT_FALSE(lock->lock_console_session());
    EXPECT_EQ(lock->session_lock_state(), platform::LockState::Unknown);
}

}  // namespace
}  // namespace corvane::host
