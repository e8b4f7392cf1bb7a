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

// Runs `operation` for at most `limit`; false (and the operation cancelled) when the time ran
// out first.
asio::awaitable<bool> finishes_within(Clock::duration limit, asio::awaitable<void> operation);

namespace detail {
template <class T>
asio::awaitable<void> keep_value(std::optional<T>& value, asio::awaitable<T> operation) {
    value.emplace(co_await std::move(operation));
}
}  // namespace detail

// Runs `operation` for at most `limit`; std::nullopt (and the operation cancelled) when the time
// ran out first. The race itself is finishes_within's, compiled once, rather than a parallel
// group instantiated for every result type.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(Clock::duration limit, asio::awaitable<T> operation) {
    std::optional<T> value;
    if (!co_await finishes_within(limit, detail::keep_value(value, std::move(operation)))) co_return std::nullopt;
    co_return std::move(value);
}

}  // namespace corvane
