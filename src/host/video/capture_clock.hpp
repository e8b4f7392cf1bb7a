#pragma once

#include <chrono>
#include <cstdint>

#include "video/stop_flag.hpp"

namespace corvane::host {

// The time a frame source reads: the monotonic clock for pacing and timings, the wall clock for
// capture times, and its sleeps. Tests give a virtual one, so that pacing, waits and frame numbers
// are checked in virtual time.
class CaptureClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~CaptureClock() = default;
    virtual TimePoint now() = 0;
    // Unix time in microseconds (0 for a clock set before 1970).
    virtual std::uint64_t unix_time_us() = 0;
    // Sleeps until `deadline`, or less when `stop` is set meanwhile.
    virtual void sleep_until(TimePoint deadline, const StopFlag& stop) = 0;
};

// The system's clocks.
CaptureClock& system_capture_clock();

// Milliseconds from `from` to `to` as f64; negative when `to` is earlier.
inline double milliseconds_between(CaptureClock::TimePoint from, CaptureClock::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace corvane::host
