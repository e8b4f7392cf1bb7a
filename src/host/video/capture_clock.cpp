/*
 * Implements the capture clock on the steady clock, the wall clock and the stop flag's own wait,
 * which is what lets a sleep end early.
 */
#include "video/capture_clock.hpp"

#include "corvane/protocol/wall_clock.hpp"

namespace corvane::host {
namespace {

class SystemCaptureClock final : public CaptureClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    std::uint64_t unix_time_us() override { return protocol::unix_time_micros(); }
    void sleep_until(TimePoint deadline, const StopFlag& stop) override { stop.sleep_until(deadline); }
};

}  // namespace

CaptureClock& system_capture_clock() {
    // Built on the first call and shared by all callers; it holds no data.
    static SystemCaptureClock clock;
    return clock;
}

}  // namespace corvane::host
