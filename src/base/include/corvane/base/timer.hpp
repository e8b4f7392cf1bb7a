#pragma once

// Time for tasks. Every interval and deadline is measured on the monotonic Clock.
//
// Convention: a part that waits on time takes its durations in a small struct of its own
// (`PathTimes`, `ServiceTimes`, ...) whose defaults are the system's values; tests hand it
// shorter ones, so that a 60-second time-out takes 60 milliseconds. Cores without I/O take the
// current time as an argument instead of reading a clock.

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane/base/asio.hpp"

namespace corvane {

using Clock = std::chrono::steady_clock;

// Waits on the calling coroutine's executor.
asio::awaitable<void> sleep_for(Clock::duration duration);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

// Ticks every period, the first tick at `first`. Ticks that were missed (the task was busy) are
// skipped, not made up: the next tick is the next one on the grid that lies ahead.
class Interval {
public:
    Interval(Clock::duration period, Clock::time_point first) : period_(period), next_(first) {}

    // Waits for the next tick and gives its scheduled time.
    asio::awaitable<Clock::time_point> tick();

private:
    Clock::duration period_;
    Clock::time_point next_;
};

// Runs `operation` for at most `limit`; std::nullopt (and the operation cancelled) when the time
// ran out first.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(Clock::duration limit, asio::awaitable<T> operation) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(operation) || sleep_for(limit));
    if (result.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(result));
}

// Runs `operation` for at most `limit`; false (and the operation cancelled) when the time ran
// out first.
asio::awaitable<bool> finishes_within(Clock::duration limit, asio::awaitable<void> operation);

}  // namespace corvane
