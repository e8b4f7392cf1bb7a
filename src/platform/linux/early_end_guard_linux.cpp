#include "corvane/platform/early_end_guard.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

// The byte that lets the guard go. The end of the pipe without it is this process's early end:
// the kernel closes the pipe however the process ends.
constexpr char kLetGo = 'g';

[[noreturn]] void guard(int reading, const std::function<void()>& work) {
    char said = 0;
    ssize_t got = 0;
    do {
        got = ::read(reading, &said, 1);
    } while (got == -1 && errno == EINTR);
    if (got != 1 || said != kLetGo) work();
    ::_exit(0);
}

}  // namespace

Result<EarlyEndGuard> EarlyEndGuard::start(std::function<void()> work) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == -1) return fail(last_system_error());
    // Two forks: the guard is nobody's child here, so no zombie waits for this process's end.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(ends[1]);
        ::setsid();
        // It holds none of this process's standard streams: whoever reads them to their end
        // (the one who started this process) is not kept waiting by the guard.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null == -1 || ::dup2(null, 0) == -1 || ::dup2(null, 1) == -1 || ::dup2(null, 2) == -1) ::_exit(1);
        const pid_t guarding = ::fork();
        if (guarding == 0) guard(ends[0], work);
        ::_exit(guarding == -1 ? 1 : 0);
    }
    const int fork_error = errno;
    ::close(ends[0]);
    if (middle == -1) {
        ::close(ends[1]);
        return fail(system_error(std::error_code(fork_error, std::system_category())));
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) == -1 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(ends[1]);
        return fail(system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
    }
    return EarlyEndGuard(ends[1]);
}

EarlyEndGuard::EarlyEndGuard(EarlyEndGuard&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

EarlyEndGuard::~EarlyEndGuard() {
    if (descriptor_ == -1) return;
    (void)!::write(descriptor_, &kLetGo, 1);
    ::close(descriptor_);
}

Result<std::shared_ptr<void>> guard_early_end(std::function<void()> work) {
    auto guard = EarlyEndGuard::start(std::move(work));
    if (!guard) return fail(std::move(guard.error()));
    return std::shared_ptr<void>(std::make_shared<EarlyEndGuard>(std::move(*guard)));
}

}  // namespace corvane::platform
