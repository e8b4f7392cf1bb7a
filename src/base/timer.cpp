#include "corvane/base/timer.hpp"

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
    next_ = due + period_;
    const Clock::time_point now = Clock::now();
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
    co_return due;
}

asio::awaitable<bool> finishes_within(Clock::duration limit, asio::awaitable<void> operation) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(operation) || sleep_for(limit));
    co_return result.index() == 0;
}

}  // namespace corvane
