#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane::test {

// An flock on a file in /tmp that all of this machine's test processes share, held for the
// object's life: `how` is LOCK_SH or LOCK_EX. The file is made readable by every user, so tests
// running as another user take the same turns; where /tmp is tighter than that, nothing is held.
// With a limit, a lock not had within it is not held either, and standard error says who held it.
class MachineLock {
public:
    MachineLock(const std::filesystem::path& file, int how,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_ = -1;
};

// The processes that wait, right now, for an flock on the file (from /proc/locks), by their
// process ids; a process with several waiting threads is listed once per thread.
std::vector<int> flock_waiters(const std::filesystem::path& file);

// The processes that hold an flock on the file now (from /proc/locks).
std::vector<int> flock_holders(const std::filesystem::path& file);

// Whether the process comes to wait for an flock on the file within the limit: looked at every
// few milliseconds, so a test knows another process is parked on a lock it holds.
bool comes_to_wait_for_flock(const std::filesystem::path& file, int pid,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace corvane::test
