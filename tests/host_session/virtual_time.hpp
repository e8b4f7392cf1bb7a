#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/base/asio.hpp"
#include "corvane/base/timer.hpp"
#include "session/task_clock.hpp"
#include "session/wake_signal.hpp"

// Time for one session task run on a current-thread runtime: a wait of the task moves the time
// on at once to its end, or to the next of the test's events before it, which the wait runs
// there. Work the task does may take time too (`advance`). A task run through `run` is stopped
// when one of its waits reaches the end of time.
namespace corvane::host::testing {

class VirtualTime {
public:
    using Event = std::function<asio::awaitable<void>()>;

    explicit VirtualTime(Clock::duration end_of_time) : end_(start_ + end_of_time) {}

    void set_end_of_time(Clock::duration after) {
        const std::lock_guard lock(mutex_);
        end_ = start_ + after;
    }
    // Back to the start, without events.
    void restart(Clock::duration end_of_time) {
        const std::lock_guard lock(mutex_);
        now_ = start_;
        end_ = start_ + end_of_time;
        events_.clear();
    }

    Clock::time_point start() const { return start_; }
    Clock::time_point now() const {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    // Since the start, as whole milliseconds.
    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count();
    }
    void advance(Clock::duration step) {
        const std::lock_guard lock(mutex_);
        now_ += step;
    }
    // Something that happens `after` the start; events at one moment run in the order given.
    void at(Clock::duration after, Event event) {
        const std::lock_guard lock(mutex_);
        events_.push_back({start_ + after, std::move(event)});
        std::ranges::stable_sort(events_, {}, &Scheduled::when);
    }

    asio::awaitable<void> sleep_until(Clock::time_point deadline) {
        for (;;) {
            Event event;
            bool at_end = false;
            {
                const std::lock_guard lock(mutex_);
                if (!events_.empty() && events_.front().when <= deadline && events_.front().when <= end_) {
                    now_ = std::max(now_, events_.front().when);
                    event = std::move(events_.front().event);
                    events_.erase(events_.begin());
                } else if (deadline >= end_) {
                    now_ = std::max(now_, end_);
                    at_end = true;
                } else {
                    now_ = std::max(now_, deadline);
                    co_return;
                }
            }
            if (at_end) {
                ended_.wake_all();
                // Until `run` cancels the task.
                asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
                co_await never.async_wait(asio::use_awaitable);
            }
            co_await event();
            // Let a wait the event ended win over this one, as it would in real time.
            for (int turn = 0; turn < 8; ++turn) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                const auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
    }

    // Runs the task until it ends, or until time ends; whether it ended by itself.
    asio::awaitable<bool> run(asio::awaitable<void> task) {
        using namespace asio::experimental::awaitable_operators;
        auto end = ended_.wait_since(ended_.wakes());
        const auto first = co_await (std::move(task) || std::move(end));
        co_return first.index() == 0;
    }

    TaskClock clock() {
        return TaskClock{
            .now = [this] { return now(); },
            .sleep_until = [this](Clock::time_point deadline) { return sleep_until(deadline); },
        };
    }

private:
    struct Scheduled {
        Clock::time_point when;
        Event event;
    };

    mutable std::mutex mutex_;
    const Clock::time_point start_ = Clock::time_point(std::chrono::hours(10));
    Clock::time_point now_ = start_;
    Clock::time_point end_;
    std::vector<Scheduled> events_;
    WakeSignal ended_;
};

}  // namespace corvane::host::testing
