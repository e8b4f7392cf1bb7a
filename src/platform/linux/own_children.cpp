#include "linux/own_children.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/base/thread_name.hpp"

namespace corvane::platform {

namespace {

class ChildReaper {
public:
    void add(int pidfd) {
        {
            const std::lock_guard lock(mutex_);
            if (wake_ == -1) start();
            if (wake_ == -1) {
                // Without its thread the child is collected here if it has ended already; a
                // later one stays a zombie until this process ends.
                collect(pidfd);
                return;
            }
            pending_.push_back(pidfd);
        }
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    // Under the lock.
    void start() {
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake == -1) return;
        try {
            start_thread("corvane-reaper", [this, wake] { run(wake); }).detach();
            wake_ = wake;
        } catch (const std::system_error&) {
            ::close(wake);
        }
    }

    static bool collect(int pidfd) {
        siginfo_t info{};
        int answer = 0;
        do {
            answer = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
        } while (answer < 0 && errno == EINTR);
        // ECHILD: gone already; either way nothing is left to wait for.
        const bool gone = answer < 0 || info.si_pid != 0;
        if (gone) ::close(pidfd);
        return gone;
    }

    void run(int wake) {
        std::vector<int> children;
        while (true) {
            {
                const std::lock_guard lock(mutex_);
                children.insert(children.end(), pending_.begin(), pending_.end());
                pending_.clear();
            }
            std::erase_if(children, [](int pidfd) { return collect(pidfd); });
            std::vector<pollfd> watched{{wake, POLLIN, 0}};
            for (const int pidfd : children) watched.push_back({pidfd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
    }

    std::mutex mutex_;
    int wake_ = -1;
    std::vector<int> pending_;
};

ChildReaper& reaper() {
    // Never destroyed: its thread runs as long as the process.
    static auto* instance = new ChildReaper;
    return *instance;
}

}  // namespace

void collect_when_ended(int pidfd) {
    if (pidfd >= 0) reaper().add(pidfd);
}

bool close_inherited_descriptors() {
    // Marked rather than closed, so that the starter's report pipe lives until exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const auto highest = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    for (rlim_t fd = 3; fd < highest; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return true;
}

}  // namespace corvane::platform
