/*
 * Serves the session's clock from the system's monotonic clock, wall clock and timer, through one
 * object without state that all callers share.
 */
#include "session/session_clock.hpp"

#include "corvane/protocol/wall_clock.hpp"

namespace corvane::client {
namespace {

class SystemSessionClock final : public SessionClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    std::uint64_t unix_time_micros() const override { return protocol::unix_time_micros(); }
    asio::awaitable<void> sleep_for(Clock::duration duration) override { co_await corvane::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<SessionClock> system_session_clock() {
    // Built once, on the first call, even when several threads make it together.
    static const auto clock = std::make_shared<SystemSessionClock>();
    return clock;
}

}  // namespace corvane::client
