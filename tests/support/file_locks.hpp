#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace corvane::test {

// The processes that wait, right now, for an flock on the file (from /proc/locks), by their
// process ids; a process with several waiting threads is listed once per thread.
std::vector<int> flock_waiters(const std::filesystem::path& file);

// Whether the process comes to wait for an flock on the file within the limit: looked at every
// few milliseconds, so a test knows another process is parked on a lock it holds.
bool comes_to_wait_for_flock(const std::filesystem::path& file, int pid,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace corvane::test
