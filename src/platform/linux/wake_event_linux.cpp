/*
 * Wakes a waiting thread through an eventfd counter that `poll` can watch beside a child process.
 * Signals add to the counter and one read clears it, so several signals before a wait end only
 * that one wait.
 */
#include "corvane/platform/wake_event.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

Result<WakeEvent> WakeEvent::create() {
    const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor == -1) return fail(last_system_error());
    return WakeEvent(descriptor);
}

WakeEvent::WakeEvent(WakeEvent&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

WakeEvent& WakeEvent::operator=(WakeEvent&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first; the self-assignment check keeps it from
        // being closed and then kept.
        if (descriptor_ != -1) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

WakeEvent::~WakeEvent() {
    if (descriptor_ != -1) ::close(descriptor_);
}

Status WakeEvent::signal() const {
    const std::uint64_t one = 1;
    // A full counter means it is signalled already.
    if (::write(descriptor_, &one, sizeof one) == sizeof one || errno == EAGAIN) return {};
    return fail(last_system_error());
}

bool WakeEvent::consume() const {
    std::uint64_t count = 0;
    // The descriptor does not block, so with nothing signalled the read fails at once and gives
    // false.
    return ::read(descriptor_, &count, sizeof count) == sizeof count;
}

WakeReason wait_for_wake(const WakeEvent& event, const ChildProcess* process, std::chrono::milliseconds limit) {
    std::array<pollfd, 2> waits{{{event.descriptor(), POLLIN, 0}, {-1, POLLIN, 0}}};
    if (process != nullptr) waits[1].fd = process->descriptor();
    // A negative time-out would make `poll` wait forever, so a limit already past becomes 0.
    const auto timeout = static_cast<int>(std::max<std::int64_t>(0, limit.count()));
    int answer = 0;
    do {
        answer = ::poll(waits.data(), process != nullptr ? 2 : 1, timeout);
    } while (answer < 0 && errno == EINTR);
    // A signal wins over an ended process, whose descriptor is not read here.
    if (event.consume()) return WakeReason::Signalled;
    if (process != nullptr && (waits[1].revents & POLLIN) != 0) return WakeReason::ProcessEnded;
    return WakeReason::TimedOut;
}

}  // namespace corvane::platform
