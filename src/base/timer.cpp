/*
 * Coroutine timers: sleeps, a periodic tick that skips missed beats, and a time limit on an
 * operation.
 */
#include "corvane/base/timer.hpp"

#include "interval_grid.hpp"

namespace corvane {

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    co_await sleep_until(Clock::now() + duration);
}

asio::awaitable<Clock::time_point> Interval::tick() {
    const Clock::time_point due = next_;
    co_await sleep_until(due);
    next_ = next_tick_after(due, period_, Clock::now());
    co_return due;
}

Clock::time_point next_tick_after(Clock::time_point due, Clock::duration period, Clock::time_point now) {
    Clock::time_point next = due + period;
    // Skips missed ticks but stays on the grid: with due 100, period 10 and now 135, next goes
    // from 110 to 140. The result is later than now; the period must be positive.
    if (next <= now) next += period * ((now - next) / period + 1);
    return next;
}

asio::awaitable<bool> finishes_within(Clock::duration limit, asio::awaitable<void> operation) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever side finishes first cancels the other; index 0 means the operation won.
    auto result = co_await (std::move(operation) || sleep_for(limit));
    co_return result.index() == 0;
}

}  // namespace corvane
