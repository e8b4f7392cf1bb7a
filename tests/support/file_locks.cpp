#include "support/file_locks.hpp"

#include <algorithm>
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

MachineLock::MachineLock(const std::filesystem::path& file, int how) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ == -1) return;
    ::fchmod(fd_, 0666);  // past the umask; fails harmlessly on another user's file
    while (::flock(fd_, how) != 0 && errno == EINTR) {
    }
}

MachineLock::~MachineLock() {
    if (fd_ != -1) ::close(fd_);
}

// A line of /proc/locks for a waiter: "7: -> FLOCK  ADVISORY  WRITE 4094 fe:00:10954093 0 EOF",
// the file named by its device and inode number.
std::vector<int> flock_waiters(const std::filesystem::path& file) {
    struct stat facts {};
    if (::stat(file.c_str(), &facts) != 0) return {};
    const std::string inode = ":" + std::to_string(facts.st_ino);

    std::vector<int> waiters;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, place;
        int pid = 0;
        fields >> number >> arrow >> kind >> mode >> access >> pid >> place;
        if (arrow != "->" || kind != "FLOCK" || !place.ends_with(inode)) continue;
        waiters.push_back(pid);
    }
    return waiters;
}

bool comes_to_wait_for_flock(const std::filesystem::path& file, int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto waiters = flock_waiters(file);
        if (std::ranges::find(waiters, pid) != waiters.end()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace corvane::test
