#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/base/oneshot.hpp"
#include "session/session_clock.hpp"

namespace corvane::client::testing {

// A session clock whose time stands still until the test moves it. A wait ends only when the
// test moves time to (or past) its end, so every time the session reads is exact.
class VirtualSessionClock final : public SessionClock {
public:
    // The wall clock at the start: 1,700,000,000 s after 1970.
    static constexpr std::uint64_t kUnixStartMicros = 1'700'000'000'000'000;

    Clock::time_point now() const override;
    std::uint64_t unix_time_micros() const override;
    asio::awaitable<void> sleep_for(Clock::duration duration) override;

    Clock::time_point start() const { return start_; }
    Clock::duration elapsed() const;

    // The end of the earliest wait still waited for.
    std::optional<Clock::time_point> next_deadline();
    // Moves time to `to` (never back) and ends every wait due by then, earliest first. With
    // `only_first`, stops after the waits of the earliest deadline (time then stands there);
    // gives whether any wait ended.
    bool advance_to(Clock::time_point to, bool only_first = false);

private:
    struct Waiter {
        Clock::time_point deadline;
        std::uint64_t order;
        OneShotSender<bool> wake;
    };

    const Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
    mutable std::mutex mutex_;
    Clock::time_point now_ = start_;
    std::uint64_t next_order_ = 0;
    std::vector<Waiter> waiters_;
};

}  // namespace corvane::client::testing
