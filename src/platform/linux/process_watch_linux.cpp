/*
 * Waits for another process to end through a pidfd, which refers to the process itself and not to
 * its number, so a later reuse of the pid cannot mislead the wait. The watch owns that descriptor:
 * a move hands it over and leaves kNoProcessHandle behind, and the destructor closes what is still
 * held.
 */
#include "corvane/platform/process_watch.hpp"

#include <cerrno>
#include <utility>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

constexpr std::intptr_t kNoProcessHandle = -1;

}  // namespace

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : handle_(std::exchange(other.handle_, kNoProcessHandle)) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before it is overwritten, or it would leak.
        if (handle_ != kNoProcessHandle) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, kNoProcessHandle);
    }
    return *this;
}

ProcessWatch::~ProcessWatch() {
    if (handle_ != kNoProcessHandle) ::close(static_cast<int>(handle_));
}

Result<ProcessWatch> ProcessWatch::open(ProcessId process) {
    // A pid above the kernel's range would wrap into another process's number.
    if (process == 0 || process > 0x7fffffff) return fail(system_error(std::make_error_code(std::errc::no_such_process)));
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(process), 0);
    if (fd < 0) return fail(last_system_error());
    return ProcessWatch(static_cast<std::intptr_t>(fd));
}

void ProcessWatch::wait_for_end() const {
    // A pidfd turns readable when its process has ended.
    pollfd ended{static_cast<int>(handle_), POLLIN, 0};
    // A signal can interrupt the poll; EINTR starts it again, so that a signal is not taken for
    // the process's end.
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace corvane::platform
