#pragma once

#include <cstdint>
#include <memory>

#include "corvane/base/asio.hpp"
#include "corvane/base/timer.hpp"

namespace corvane::client {

// The time a session reads: the monotonic clock for its intervals, the wall clock for its pings
// and frame ages, and its waits. Tests give one whose time they move on themselves.
class SessionClock {
public:
    virtual ~SessionClock() = default;

    virtual Clock::time_point now() const = 0;
    // Microseconds since 1970; 0 for a clock set earlier.
    virtual std::uint64_t unix_time_micros() const = 0;
    // Waits on the calling coroutine's executor; cancellable like every wait.
    virtual asio::awaitable<void> sleep_for(Clock::duration duration) = 0;
};

// The system's clocks.
std::shared_ptr<SessionClock> system_session_clock();

}  // namespace corvane::client
