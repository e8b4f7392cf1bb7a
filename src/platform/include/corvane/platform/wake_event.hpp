#pragma once

#include <chrono>

#include "corvane/base/error.hpp"
#include "corvane/platform/child_process.hpp"

namespace corvane::platform {

// An unnamed event with automatic reset, created not signalled: one thread signals it to end
// another's wait at once. Windows: an event object; Linux: an eventfd.
class WakeEvent {
public:
    static Result<WakeEvent> create();
    WakeEvent(WakeEvent&& other) noexcept;
    WakeEvent& operator=(WakeEvent&& other) noexcept;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    ~WakeEvent();

    // Safe from any thread and from a signal handler.
    Status signal() const;
    // Resets it without waiting: whether it was signalled.
    bool consume() const;
    int descriptor() const { return descriptor_; }

private:
    explicit WakeEvent(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

enum class WakeReason { Signalled, ProcessEnded, TimedOut };

// Waits until the event is signalled (and resets it), or the process, when one is given, has
// ended, or the time has passed. A signalled event comes first when both have happened.
WakeReason wait_for_wake(const WakeEvent& event, const ChildProcess* process, std::chrono::milliseconds limit);

}  // namespace corvane::platform
