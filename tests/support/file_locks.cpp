/*
 * Takes flock locks on files shared between processes, and reads /proc/locks to tell which
 * processes hold or await one. MachineLock keeps its lock through an open descriptor, and uses the
 * holder list to explain a timeout.
 */
#include "support/file_locks.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::test {

MachineLock::MachineLock(const std::filesystem::path& file, int how, std::optional<std::chrono::milliseconds> limit) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // keep the lock held after this object is gone.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ == -1) return;
    ::fchmod(fd_, 0666);  // past the umask; fails harmlessly on another user's file
    if (!limit) {
        // A signal can interrupt the blocking wait, which is then simply started again.
        while (::flock(fd_, how) != 0 && errno == EINTR) {
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    // LOCK_NB makes each attempt return at once, so the deadline can be checked between tries. The
    // first try comes before that check, so even a zero limit gets one.
    while (::flock(fd_, how | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string holders;
            for (const int pid : flock_holders(file)) holders += " " + std::to_string(pid);
            std::fprintf(stderr, "%s was not had within %lld ms (held by process%s): going on without it.\n",
                         file.c_str(), static_cast<long long>(limit->count()), holders.empty() ? "es unknown" : holders.c_str());
            ::close(fd_);
            fd_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

MachineLock::~MachineLock() {
    // Closing the last descriptor of the open file releases its flock, so no explicit unlock is
    // needed.
    if (fd_ != -1) ::close(fd_);
}

namespace {

// The processes with a flock(2) lock on the file, as /proc/locks lists them: those that hold one,
// "7: FLOCK  ADVISORY  WRITE 4094 fe:00:10954093 0 EOF", or those that wait for one, whose lines
// have "->" after the number. The file is named there by its device and inode number.
std::vector<int> flock_processes(const std::filesystem::path& file, bool waiting) {
    struct stat facts {};
    if (::stat(file.c_str(), &facts) != 0) return {};
    // The leading colon makes the whole inode number match: 4093 must not match a place ending in
    // 10954093.
    const std::string inode = ":" + std::to_string(facts.st_ino);

    std::vector<int> processes;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, place;
        int pid = 0;
        fields >> number;
        // Waiting lines have one more field. Read as a holder, such a line puts "->" in kind and
        // is skipped.
        if (waiting) fields >> arrow;
        fields >> kind >> mode >> access >> pid >> place;
        if ((waiting && arrow != "->") || kind != "FLOCK" || !place.ends_with(inode)) continue;
        processes.push_back(pid);
    }
    return processes;
}

}  // namespace

std::vector<int> flock_waiters(const std::filesystem::path& file) { return flock_processes(file, true); }

std::vector<int> flock_holders(const std::filesystem::path& file) { return flock_processes(file, false); }

bool comes_to_wait_for_flock(const std::filesystem::path& file, int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto waiters = flock_waiters(file);
        if (std::ranges::find(waiters, pid) != waiters.end()) return true;
        // Checked after the look at the waiters, so a zero limit still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace corvane::test
